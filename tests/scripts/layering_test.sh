#!/bin/sh
# The layering check on a small tree of its own: an include of a higher folder, a platform test
# outside platform/, and a folder the order doesn't list, each fail and are named; the same tree
# without them passes.
set -eu
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs" "$tree/src/low" "$tree/src/high"
printf '# Layout\n\n  `layering: low high`\n' > "$tree/docs/ARCHITECTURE.md"
printf '#include "low/a.hpp"\n' > "$tree/src/high/b.cpp"
printf '#pragma once\n#include <string>\n' > "$tree/src/low/a.hpp"

"$check" "$tree" > "$tree/out" || { echo "a correct tree was refused:"; cat "$tree/out"; exit 1; }

printf '#pragma once\n\n#include "high/b.hpp"\n' > "$tree/src/low/a.hpp"
if "$check" "$tree" > "$tree/out"; then echo "an include of a higher folder passed"; exit 1; fi
grep -qF 'src/low/a.hpp:3: #include "high/b.hpp": low/ sits below high/' "$tree/out" ||
  { echo "the misplaced include isn't named:"; cat "$tree/out"; exit 1; }

printf '#pragma once\n#ifdef _WIN32\n#endif\n' > "$tree/src/low/a.hpp"
if "$check" "$tree" > "$tree/out"; then echo "a platform test outside platform/ passed"; exit 1; fi
grep -qF 'src/low/a.hpp:2: #ifdef _WIN32: only src/platform/ may test for the platform' "$tree/out" ||
  { echo "the platform test isn't named:"; cat "$tree/out"; exit 1; }

printf '#pragma once\n' > "$tree/src/low/a.hpp"
mkdir "$tree/src/stray"
if "$check" "$tree" > "$tree/out"; then echo "a folder missing from the order passed"; exit 1; fi
grep -qF 'src/stray/ is not on the layering line' "$tree/out" ||
  { echo "the missing folder isn't named:"; cat "$tree/out"; exit 1; }
echo ok
