# Sourced by scripts/test and scripts/fuzz-campaign: the fuzz targets of a build folder, their
# corpora in the tree, running them side by side, and the report of what they find.
#
# A target built as build/<preset>/tests/fuzz/<folder>/<name> keeps its corpus in
# tests/fuzz/<folder>/corpus/<name>/: one raw input per file, named for what it shows.

# fuzz_targets BUILD_FOLDER: sets FUZZ_TARGETS to the target programs built there, sorted.
fuzz_targets() {
  local target
  FUZZ_TARGETS=()
  for target in "$1"/tests/fuzz/*/fuzz_*; do
    [[ -x "$target" && -f "$target" ]] && FUZZ_TARGETS+=("$target")
  done
  [[ ${#FUZZ_TARGETS[@]} -gt 0 ]] || { echo "no fuzz targets in $1 (build them: scripts/build asan)"; return 1; }
}

# fuzz_corpus TARGET: prints the corpus folder of a target program.
fuzz_corpus() {
  local folder
  folder=$(basename "$(dirname "$1")")
  printf 'tests/fuzz/%s/corpus/%s' "$folder" "$(basename "$1")"
}

# fuzz_options TARGET: the extra flags of a target's deterministic run, one a line, from the file
# <name>.options beside its source (lines starting with # are notes); none without it.
fuzz_options() {
  local file
  file=$(dirname "$(fuzz_corpus "$1")")/../$(basename "$1").options
  [[ -f $file ]] && grep -v '^#' "$file" | grep . || true
}

# fuzz_seed_list CORPUS FILE: writes the corpus inputs' paths to FILE, comma-separated in byte
# order of their names (libFuzzer's -seed_inputs=@FILE), so that a run reads them in the same
# order on every machine; a folder's own listing order is the file system's. Fails when the
# corpus holds no input.
fuzz_seed_list() {
  local files=()
  [[ -d "$1" ]] && mapfile -t files < <(find "$1" -maxdepth 1 -type f | LC_ALL=C sort)
  [[ ${#files[@]} -gt 0 ]] || return 1
  local IFS=,
  printf '%s' "${files[*]}" >"$2"
}

# fuzz_max_len CORPUS: the longest input a run may make: 64 KiB, or the corpus's longest input.
fuzz_max_len() {
  local longest=0 size file
  for file in "$1"/*; do
    [[ -f "$file" ]] || continue
    size=$(stat -c %s "$file")
    ((size > longest)) && longest=$size
  done
  ((longest > 65536)) && echo "$longest" || echo 65536
}

# fuzz_report TARGET FINDINGS_FOLDER: prints every input libFuzzer left in the folder (a crash,
# leak, time-out or memory excess; not the slow-unit-* files of inputs that took over 10 s) with
# its path and base64, and the corpus input it is when it is one. Returns 1 when there is any.
fuzz_report() {
  local target=$1 corpus file known found=0
  corpus=$(fuzz_corpus "$target")
  for file in "$2"/*; do
    [[ -f "$file" && $(basename "$file") != slow-unit-* ]] || continue
    found=1
    echo "finding of $(basename "$target"): $file"
    for known in "$corpus"/*; do
      if [[ -f "$known" ]] && cmp -s "$file" "$known"; then echo "  the corpus input $known"; fi
    done
    echo "  base64: $(base64 -w0 "$file")"
  done
  return $((found == 0 ? 0 : 1))
}

# fuzz_each JOBS FUNCTION TARGET...: runs FUNCTION TARGET for every target, JOBS at once; each
# run leaves its status in FUZZ_WORK/<name>/status (FUZZ_WORK set by the caller).
fuzz_each() {
  local jobs=$1 fn=$2 target
  shift 2
  for target in "$@"; do
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
    mkdir -p "$FUZZ_WORK/$(basename "$target")"
    (
      status=0
      "$fn" "$target" || status=$?
      echo "$status" >"$FUZZ_WORK/$(basename "$target")/status"
    ) &
  done
  wait
}
