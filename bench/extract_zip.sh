#!/usr/bin/env bash
# Extraction speed: a deflate ZIP of about 100 MB (a package-like tree: text that compresses and
# binary-like data that doesn't) unpacked by Quarvo's reader and by Debian's unzip, warm cache,
# best of three runs each. Prints both times and the ratio Quarvo / unzip.
#   bench/extract_zip.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target quarvo_extract >/dev/null
tool="$build/bench/quarvo_extract"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = [("w%d" % i).encode() * (1 + i % 5) for i in range(4000)]
for d in range(20):
    folder = os.path.join(root, "pkg", "lib%02d" % d)
    os.makedirs(folder)
    for f in range(10):
        with open(os.path.join(folder, "text%02d.txt" % f), "wb") as out:
            out.write(b" ".join(rng.choice(words) for _ in range(30000)))
        with open(os.path.join(folder, "blob%02d.bin" % f), "wb") as out:
            out.write(rng.randbytes(450000))
PY
(cd "$work/tree" && zip -q -r -6 "$work/bench.zip" pkg)
size=$(stat -c %s "$work/bench.zip")

best() {
  local best_ms=""
  for _ in 1 2 3; do
    rm -rf "$work/out"
    local start end ms
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  echo "$best_ms"
}

ours=$(best "$tool" zip "$work/bench.zip" "$work/out" 0)
cmp -s "$work/tree/pkg/lib00/text00.txt" "$work/out/pkg/lib00/text00.txt"
peer=$(best unzip -q -o "$work/bench.zip" -d "$work/out")

echo "archive: $((size / 1000000)) MB deflate ZIP"
echo "quarvo extract_zip: ${ours} ms"
echo "unzip:              ${peer} ms"
awk -v a="$ours" -v b="$peer" 'BEGIN { printf "ratio quarvo/unzip: %.2f (goal: at most 1.20)\n", a / b }'
