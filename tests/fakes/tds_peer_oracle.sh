#!/usr/bin/env bash
# FreeTDS's tsql logs in to the TDS peer over TLS and reads its replies: the peer speaks TDS
# as another client expects, not only as ours does. Skipped (exit 77) without tsql outside CI.
set -euo pipefail
export LC_ALL=C.UTF-8  # tsql writes its output in the locale's character set
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v tsql >/dev/null; then
  [ "${CI:-}" = true ] && { echo "tsql (freetds-bin) is missing"; exit 1; }
  echo "tsql not found: skipped"; exit 77
fi
dir="$(mktemp -d)"
python3 "$here/tds_peer.py" --dir "$dir" 2>"$dir/err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 1 300); do [ -f "$dir/port" ] && break; sleep 0.05; done
[ -f "$dir/port" ] || { cat "$dir/err"; exit 1; }
cat >"$dir/freetds.conf" <<CONF
[peer]
  host = 127.0.0.1
  port = $(cat "$dir/port")
  tds version = 7.4
  encryption = require
CONF
out="$(printf 'SELECT 1\ngo\nTYPES\ngo\nCOUNTS\ngo\nexit\n' | FREETDSCONF="$dir/freetds.conf" timeout 30 tsql -S peer -U sa -P secret 2>&1 || true)"
fail=0
for want in "(1 row affected)" "9007199254740993" "99999999999999999999999999999999999999" \
            "6F9619FF-8B86-D011-B42D-00C04FC964FF" "café!" "中文" "héllo 😀" "(2 rows affected)"; do
  grep -qF -- "$want" <<<"$out" || { echo "tsql output lacks: $want"; fail=1; }
done
grep -q "tls TLSv1.2" "$dir/peer.log" || { echo "no TLS 1.2 in the peer's log"; fail=1; }
[ "$fail" = 0 ] || { echo "$out" | cut -c1-300; cat "$dir/peer.log"; }
exit "$fail"
