#!/usr/bin/env bash
# build_guards.sh CMAKE SOURCE_DIR BUILD_DIR
set -uo pipefail
cmake=$1 source=$2 build=$3
work=$(mktemp -d /tmp/vn-build-guards.XXXXXX)
chmod 755 "$work"
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# expect_refusal WHAT PATTERN COMMAND...: COMMAND must exit non-zero and print PATTERN.
expect_refusal() {
  local what=$1 pattern=$2; shift 2
  local out rc
  out=$("$@" 2>&1); rc=$?
  if [[ $rc -eq 0 ]]; then
    fail "$what: exit 0"$'\n'"$out"
  elif ! grep -q -- "$pattern" <<<"$out"; then
    fail "$what: no \"$pattern\" in:"$'\n'"$out"
  fi
}

# The refusal comes before project(), so the top-level file alone shows it.
tree=$work/tree
mkdir -p "$tree"
cp "$source/CMakeLists.txt" "$tree/"
expect_refusal "configure into the source folder" "does not build inside its source folders" \
  "$cmake" -S "$tree" -B "$tree"
expect_refusal "configure into a source subfolder" "does not build inside its source folders" \
  "$cmake" -S "$tree" -B "$tree/src/out"
[[ -e $tree/src/out/Makefile || -e $tree/src/out/build.ninja ]] && fail "a refused configure wrote build files"

# An install into a folder this user cannot write. Root may write anywhere, so as root the
# install runs as nobody; where nobody cannot read the build folder, the prefix lies under a
# regular file instead, which no user can write into either.
ro=$work/read-only
mkdir -p "$ro"
chmod 555 "$ro"
as_user=()
prefix=$ro/prefix
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  if ! "${as_user[@]}" test -r "$build/cmake_install.cmake"; then
    as_user=()
    touch "$ro/file"
    prefix=$ro/file/prefix
  fi
fi
expect_refusal "install into an unwritable prefix" "Cannot install Varnitude into" \
  "${as_user[@]}" "$cmake" --install "$build" --prefix "$prefix"
[[ -e $prefix ]] && fail "the refused install created $prefix"

[[ $failed -eq 0 ]] && echo "build guards hold"
exit "$failed"
