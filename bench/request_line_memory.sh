#!/usr/bin/env bash
# Peak memory of `quarvo --ipc-stdio` refusing a 50 MB request line, against the same program
# answering one small request (its idle figure), in one run on this machine. Prints both peaks
# (maximum resident set, from GNU time) and the ratio oversize / idle; near 1 means the line was
# never held whole.
#   bench/request_line_memory.sh [BUILD_DIR] [MEGABYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
megabytes=${2:-50}
quarvo="$build/quarvo"
[ -x "$quarvo" ] || { echo "build $quarvo first (make build)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"

small='{"id":1,"cmd":"envs_list"}'
printf '%s\n' "$small" > "$work/idle.in"
/usr/bin/python3 - "$work/big.in" "$megabytes" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write('{"id":7,"cmd":"envs_list","args":{"pad":"')
    chunk = "x" * (1 << 20)
    for _ in range(mb):
        out.write(chunk)
    out.write('"}}\n{"id":8,"cmd":"envs_list"}\n')
PY

peak() {  # peak resident set in KiB of one run with the given input; checks the answers
  local input=$1 expect=$2
  /usr/bin/time -f %M -o "$work/peak" "$quarvo" --ipc-stdio < "$input" > "$work/out"
  grep -q "$expect" "$work/out" || { echo "unexpected answer: $(head -c 300 "$work/out")" >&2; exit 1; }
  cat "$work/peak"
}

best() {  # the lowest of three runs
  local low=""
  for _ in 1 2 3; do
    local p
    p=$(peak "$@")
    if [ -z "$low" ] || [ "$p" -lt "$low" ]; then low=$p; fi
  done
  echo "$low"
}

idle=$(best "$work/idle.in" '"id":1,"ok"')
big=$(best "$work/big.in" "at most 16 MiB")
echo "idle (one small request):      $((idle / 1024)) MiB peak"
echo "a ${megabytes} MB request line:        $((big / 1024)) MiB peak"
awk -v b="$big" -v i="$idle" 'BEGIN { printf "ratio oversize / idle: %.2f\n", b / i }'
