#!/bin/sh
# The coroutine check on small trees of its own.
# 1. co_await: an await in an if's condition, in an init-statement, in a while condition over two
#    lines and in a for's range each fail and are named; awaits in the bodies, in comments and in
#    string literals pass.
# 2. Declarations: a variable declared in the condition or the init-statement of an if, a while or
#    a switch in a coroutine fails and is named (the coroutine a function, a member function or a
#    lambda); the same in plain functions, in a plain lambda or a local class's member inside a
#    coroutine, conditions without a declaration, and text in comments or literals pass.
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

# Declarations. What passes: the same shapes where no coroutine holds them, and coroutines whose
# conditions declare nothing.
rm -rf "$tree/src"
mkdir -p "$tree/src/low" "$tree/tests"
cat > "$tree/src/low/plain.cpp" <<'CPP'
std::optional<uint16_t> port_of(Slot& slot) {
  if (const auto live = slot.live()) return live->port;
  while (auto next = queue.pop()) handle(*next);
  switch (const Kind k = kind(); k) { default: break; }
  return std::nullopt;
}
void install_handler() {
  if (auto found = registry.find(name); found) found->set([]() -> Task<int> { co_return 1; });
}
int Widget::size() const noexcept {
  if (auto [w, h] = extent(); w > 0) return w * h;
  return 0;
}
Task<uint16_t> start() {
  // if (const auto live = SLOT.live()) co_return live->port;
  log("if (auto x = f()) co_return 1;");
  const auto live = SLOT.live();
  if (live) co_return live->port;
  if (a < b && c > d) co_return 0;
  if (ok && done) co_return 1;
  if (count == limit) co_return 2;
  while (i < n && v[i] > x) ++i;
  for (auto& w : workers) use(w);
  for (int i = 0; i < 3; ++i) use(i);
  const auto pick = [&] {
    if (auto x = find()) return *x;
    return 0;
  };
  struct Local {
    int get() { if (auto x = find()) return *x; return 0; }
  };
  switch (kind()) { default: break; }
  co_return static_cast<uint16_t>(pick());
}
CPP
cat > "$tree/tests/fine_test.cpp" <<'CPP'
TEST(Tools, Plain) {
  if (auto it = table.find(key); it != table.end()) EXPECT_TRUE(it->second);
}
CPP
"$check" "$tree" > "$tree/out" || { echo "a tree without the shape in a coroutine was refused:"; cat "$tree/out"; exit 1; }

# What fails, one case a line: the file, its text (a line feed between lines), and the statement
# head the check must name on the case's line.
cases="$tree/cases"
cat > "$cases" <<'CASES'
slot.cpp|Task<Result<uint16_t>> start_tool() {\n  if (const auto live = SLOT.live()) co_return live->port;\n  co_return fail("none");\n}|2|if (const auto live = SLOT.live())
init.cpp|Task<Status> remove() {\n  if (auto ok = check(id); !ok) co_return ok;\n  co_await stop(id);\n  co_return Status{};\n}|2|if (auto ok = check(id); !ok)
pointer.cpp|Task<void> route(const Route& r) {\n  co_await ready();\n  if (const auto* found = std::get_if<NotFound>(&r)) use(found);\n}|3|if (const auto* found = std::get_if<NotFound>(&r))
template.cpp|Task<void> cached() {\n  co_await ready();\n  if (std::shared_ptr<Ctx> ctx = cache::get(name)) use(ctx);\n}|3|if (std::shared_ptr<Ctx> ctx = cache::get(name))
binding.cpp|Task<int> pairs() {\n  if (const auto& [a, b] = pair(); a)\n    co_return b;\n  co_return 0;\n}|2|if (const auto& [a, b] = pair(); a)
while.cpp|Task<void> drain() {\n  while (auto next = queue.pop()) co_await handle(*next);\n}|2|while (auto next = queue.pop())
switch.cpp|Task<int> pick() {\n  switch (const Kind k = kind(); k) {\n    default: co_return 1;\n  }\n}|2|switch (const Kind k = kind(); k)
else_if.cpp|Task<int> read() {\n  if (!first) {\n    co_return 0;\n  } else if (auto info = parse(text)) {\n    co_return *info;\n  }\n  co_return 1;\n}|4|if (auto info = parse(text))
braced.cpp|Task<void> spawn_one() {\n  if (Guard g{lock}; busy) co_return;\n  co_await go();\n}|2|if (Guard g{lock}; busy)
yield.cpp|Generator<int> numbers() {\n  if (auto n = count()) co_yield *n;\n}|2|if (auto n = count())
member.cpp|Task<void> Service::stop() const {\n  if (auto tree = tree_; tree) co_await tree->end();\n}|2|if (auto tree = tree_; tree)
lambda.cpp|void install() {\n  set_handler([this](Context) -> Task<Outcome> {\n    Outcome outcome;\n    {\n      std::lock_guard l(lock);\n      if (auto it = outcomes.find(id); it != outcomes.end()) outcome = it->second;\n    }\n    co_return outcome;\n  });\n}|6|if (auto it = outcomes.find(id); it != outcomes.end())
CASES
count=0
while IFS='|' read -r file text line head; do
  rm -rf "$tree/src" "$tree/tests"
  mkdir -p "$tree/src/low"
  printf '%b\n' "$text" > "$tree/src/low/$file"
  if "$check" "$tree" > "$tree/out"; then echo "passed, but declares in a coroutine's condition: $file"; cat "$tree/src/low/$file"; exit 1; fi
  want="src/low/$file:$line: $head: a variable declared in the parentheses, in a coroutine"
  grep -qxF "$want" "$tree/out" || { echo "not named: $want"; cat "$tree/out"; exit 1; }
  grep -qF 'check-coroutines: 1 problem(s)' "$tree/out" || { echo "more than the case named for $file:"; cat "$tree/out"; exit 1; }
  count=$((count + 1))
done < "$cases"
[ "$count" -eq 12 ] || { echo "ran $count of 12 cases"; exit 1; }
echo ok
