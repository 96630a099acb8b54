// Supervised child processes on this platform: what a child gets, how its end is seen and reported,
// and how its whole tree is signalled.
#include <fcntl.h>
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/posix/proc_table.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::platform {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::eventually;
using quarvo::testing::process_gone;
using quarvo::testing::read_pids;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;

const std::filesystem::path kStandIn = QUARVO_STAND_IN;

class ProcessManagement : public ::testing::Environment {
 public:
  void SetUp() override { init_process_management(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProcessManagement);

// A ChildSpec of the program with a plain PATH and nothing else set.
ChildSpec spec_of(std::filesystem::path program, std::vector<std::string> args = {}, std::filesystem::path cwd = {}) {
  ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.env = {"PATH=/usr/bin:/bin"};
  return spec;
}

ChildSpec stand_in(std::vector<std::string> args, std::filesystem::path cwd = {}) {
  return spec_of(kStandIn, std::move(args), std::move(cwd));
}

Result<ChildExit> wait_for(ChildProcess& child) {
  auto wait = [&child]() -> runtime::Task<Result<ChildExit>> { co_return co_await child.wait(); };
  return runtime::spawn_future(wait()).get();
}

std::string read_all(OutputPipe pipe) {
  auto read = [](OutputPipe p) -> runtime::Task<std::string> {
    std::string out;
    char buf[100];
    for (;;) {
      auto n = co_await p.read_some(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    co_return out;
  };
  return runtime::spawn_future(read(std::move(pipe))).get();
}

TEST(ProcStat, FieldsOfAStatLine) {
  using posix::parse_proc_stat;
  const std::string tail = " 0 -1 4194304 196 0 0 0 0 2 0 0 20 0 1 0 446480 5873664 613";
  const auto plain = parse_proc_stat("31304 (quarvo_stand_in) S 31302 31304 31305" + tail);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pid, 31304);
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->ppid, 31302);
  EXPECT_EQ(plain->pgrp, 31304);
  EXPECT_EQ(plain->session, 31305);
  EXPECT_EQ(plain->start_time, 446480u);
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  const auto odd = parse_proc_stat("7 (a) (b c)) Z 1 7 7" + tail);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->state, 'Z');
  EXPECT_EQ(odd->ppid, 1);
  for (const char* bad : {"", "7", "7 (x)", "7 (x) S 1 2", "x (y) S 1 2 3 4", "7 (x) S 1 2 3 0 -1"}) {
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
  }
}

TEST(ChildProcess, GetsExactlyItsEnvironmentFolderAndStreams) {
  TempDir dir;
  const auto record = dir / "record.json";
  ChildSpec spec = stand_in({"--record", record.string()}, dir.path());
  spec.env = {"ONLY=this", "SPACED=two words", "EMPTY="};
  // A descriptor of ours without close-on-exec must not reach the child either.
  const int leaked = ::open("/dev/null", O_RDONLY);
  auto child = spawn_child(spec);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  const auto exit = wait_for(*child);
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(*exit, (ChildExit{0, std::nullopt}));

  const auto doc = nlohmann::json::parse(read_text(record));
  // The environment block as given, and the tree's mark.
  EXPECT_EQ(doc["env"], nlohmann::json({"ONLY=this", "SPACED=two words", "EMPTY=",
                                        "QUARVO_PROCESS_TREE=" + child->tree()->mark()}));
  EXPECT_EQ(doc["cwd"], std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(doc["argv"], nlohmann::json({kStandIn.string(), "--record", record.string()}));
  EXPECT_EQ(doc["stdin"], "/dev/null");
  EXPECT_EQ(doc["fds"], nlohmann::json({0, 1, 2}));
  // A session and process group of its own, led by the child.
  EXPECT_EQ(doc["pid"], child->pid());
  EXPECT_EQ(doc["pgid"], child->pid());
  EXPECT_EQ(doc["sid"], child->pid());
}

// Every child's tree has a mark of its own, which replaces one the given environment block carries (a child
// of ours started from a tree of another program's run).
TEST(ChildProcess, EachTreeHasAMarkOfItsOwn) {
  TempDir dir;
  std::vector<std::string> marks;
  for (int i = 0; i < 2; ++i) {
    const auto record = dir / ("record" + std::to_string(i));
    ChildSpec spec = stand_in({"--record", record.string()});
    spec.env.push_back("QUARVO_PROCESS_TREE=inherited");
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_for(*child));
    const auto doc = nlohmann::json::parse(read_text(record));
    EXPECT_EQ(doc["env"], nlohmann::json({"PATH=/usr/bin:/bin", "QUARVO_PROCESS_TREE=" + child->tree()->mark()}));
    marks.push_back(child->tree()->mark());
  }
  EXPECT_NE(marks[0], marks[1]);
  EXPECT_FALSE(marks[0].empty());
}

TEST(ChildProcess, ReportsHowItEnded) {
  struct Case {
    std::vector<std::string> args;
    ChildExit want;
  };
  const Case cases[] = {
      {{"--exit", "0"}, {0, std::nullopt}},
      {{"--exit", "3"}, {3, std::nullopt}},
      {{"--exit", "255"}, {255, std::nullopt}},
      {{"--crash"}, {0, SIGSEGV}},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(stand_in(c.args));
    ASSERT_TRUE(child) << child.error();
    const auto exit = wait_for(*child);
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(*exit, c.want) << c.args[0];
  }
}

TEST(ChildProcess, PipesCarryOutputAndErrorApart) {
  auto child = spawn_child(stand_in({"--out", "a\\r\\nb", "--err", "problem\\n", "--out", "\\xff!"}));
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string out_text, err_text;
  std::thread reader([&] { err_text = read_all(std::move(err)); });
  out_text = read_all(std::move(out));
  reader.join();
  EXPECT_EQ(out_text, "a\r\nb\xff!");
  EXPECT_EQ(err_text, "problem\n");
  EXPECT_TRUE(wait_for(*child));
}

TEST(ChildProcess, SpawnErrorsNameTheProgram) {
  TempDir dir;
  quarvo::testing::write_text(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    ChildSpec spec;
    std::string want;
  };
  const Case cases[] = {
      {spec_of(dir / "missing"), (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {spec_of(dir / "not-executable"), (dir / "not-executable").string() + ": Permission denied (os error 13)"},
      {spec_of(kStandIn, {}, dir / "no-folder"),
       kStandIn.string() + ": the working folder " + (dir / "no-folder").string() + " doesn't exist"},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.want);
  }
}

TEST(ChildProcess, ShellLinesRunThroughShAndExecTheProgram) {
  TempDir dir;
  const auto record = dir / "record.json";
  ChildSpec spec = spec_of({});
  run_through_shell(spec, kStandIn.string() + " --record '" + record.string() + "' --exit 4");
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for(*child).value(), (ChildExit{4, std::nullopt}));
  // `exec`: the program replaced the shell, so the child is the program itself.
  EXPECT_EQ(nlohmann::json::parse(read_text(record))["pid"], child->pid());
}

TEST(ChildProcess, ASignalReachesTheWholeTree) {
  for (const TreeSignal signal : {TreeSignal::Terminate, TreeSignal::Interrupt, TreeSignal::Kill}) {
    TempDir dir;
    const auto pids = dir / "pids";
    auto child = spawn_child(stand_in({"--pids", pids.string(), "--tree", "3"}));
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return read_pids(pids).size() == 3; })) << "the tree never grew";
    child->tree()->signal(signal);
    const auto exit = wait_for(*child);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, signal_number(signal));
    for (const int pid : read_pids(pids)) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  }
}

// A daemon's way out of its tree: a descendant that makes a session of its own and whose parent
// ends before anyone looked (the orphan then is a child of the tree's root, its tree's subreaper,
// never of ours). It still gets its tree's signals.
TEST(ChildProcess, ADescendantThatLeftItsSessionAndLostItsParentStillGetsTheSignal) {
  for (const TreeSignal signal : {TreeSignal::Terminate, TreeSignal::Kill}) {
    TempDir dir;
    const auto pids = dir / "pids";
    ChildSpec spec = spec_of("/bin/sh");
    spec.args = {"-c", "(setsid " + kStandIn.string() + " --pids " + pids.string() + " --hang &); exec " +
                           kStandIn.string() + " --hang"};
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return read_pids(pids).size() == 1; }));
    const int daemon = read_pids(pids)[0];
    // Its parent (the subshell) is gone: it is the root's now, in a session of its own.
    ASSERT_TRUE(eventually([&] {
      const auto st = posix::read_stat(daemon);
      return st && st->ppid == static_cast<int>(child->pid()) && st->session == daemon;
    }));
    child->tree()->signal(signal);
    EXPECT_TRUE(eventually([&] { return process_gone(daemon); })) << signal_number(signal);
    ASSERT_TRUE(wait_for(*child));
  }
}

TEST(ChildProcess, NothingItStartedOutlivesIt) {
  TempDir dir;
  const auto pids = dir / "pids";
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a child left behind in its session", kStandIn.string() + " --pids " + pids.string() + " --hang & exit 0"},
      {"a child in a session of its own",
       "setsid " + kStandIn.string() + " --pids " + pids.string() + " --ignore-term --hang & sleep 300"},
      {"a child in a session of its own whose parent ended",
       "setsid " + kStandIn.string() + " --pids " + pids.string() + " --ignore-term --hang & exit 0"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pids);
    ChildSpec spec = spec_of({});
    spec.program = "/bin/sh";
    spec.args = {"-c", c.line};
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(eventually([&] { return read_pids(pids).size() == 1; })) << c.what;
    const int left = read_pids(pids)[0];
    if (std::string_view(c.what).ends_with("own")) child->tree()->signal(TreeSignal::Terminate);
    ASSERT_TRUE(wait_for(*child)) << c.what;
    // Gone by the time the exit is reported.
    EXPECT_TRUE(process_gone(left)) << c.what;
  }
}

TEST(ChildProcess, TheReaperLeavesAWatchedChildAlone) {
  auto child = spawn_child(stand_in({"--exit", "7"}));
  ASSERT_TRUE(child) << child.error();
  // The reaper sweeps at least once a second; the exit must still be ours to collect.
  std::this_thread::sleep_for(1500ms);
  const auto exit = wait_for(*child);
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->code, 7);
  // Collected: signalling the tree now touches nothing (its pid may belong to anyone by now).
  EXPECT_TRUE(child->tree()->collected());
  child->tree()->signal(TreeSignal::Kill);
}

}  // namespace
}  // namespace quarvo::platform
