#!/bin/sh
# The co_await check on a small tree of its own: an await in an if's condition, in an
# init-statement, in a while condition over two lines and in a for's range each fail and are
# named; awaits in the bodies, in comments and in string literals pass.
set -eu
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/low"
cat > "$tree/src/low/a.cpp" <<'CPP'
Task<void> fine() {
  const bool ok = co_await ready();
  if (!ok) co_await give_up();
  for (const auto& w : workers) (void)co_await wait_exit(w);
  // if (co_await ready()) would be miscompiled
  log("while (co_await ready())", 'x', 1'000);
  const char* raw = R"(for (co_await x))";
  while (more) { co_await step(); }
}
CPP
"$check" "$tree" > "$tree/out" || { echo "a correct tree was refused:"; cat "$tree/out"; exit 1; }

cat >> "$tree/src/low/a.cpp" <<'CPP'
Task<void> planted() {
  if (!co_await ready()) co_return;
  if (auto r = co_await fetch(); !r) co_return;
  while (count < 3 &&
         co_await step()) ++count;
  for (auto& line : co_await lines()) use(line);
  if constexpr (true) {}
}
CPP
if "$check" "$tree" > "$tree/out"; then echo "a co_await inside the parentheses passed"; exit 1; fi
for want in \
  'src/low/a.cpp:11: if (!co_await ready()): co_await inside the parentheses' \
  'src/low/a.cpp:12: if (auto r = co_await fetch(); !r): co_await inside the parentheses' \
  'src/low/a.cpp:13: while (count < 3 && co_await step()): co_await inside the parentheses' \
  'src/low/a.cpp:15: for (auto& line : co_await lines()): co_await inside the parentheses' \
  'check-coroutines: 4 problem(s)'; do
  grep -qF "$want" "$tree/out" || { echo "not named: $want"; cat "$tree/out"; exit 1; }
done
echo ok
