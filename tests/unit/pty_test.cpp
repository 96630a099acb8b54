// Pseudo consoles with real programs on them.
#include "platform/pty.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quarvo::platform {
namespace {

using namespace std::chrono_literals;

// Everything the console prints until its output ends.
std::string read_all(PtyReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = reader.read(buf);
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

struct Started {
  PtyPair pair;
  std::unique_ptr<PtyReader> reader;
  std::unique_ptr<PtyChild> child;
};

Started start_sh(const std::string& script, PtySize size = {80, 24},
                 std::optional<std::vector<std::string>> env = std::nullopt,
                 std::filesystem::path cwd = {}) {
  Started s;
  auto pair = open_pty(size);
  EXPECT_TRUE(pair) << pair.error();
  s.pair = std::move(*pair);
  auto reader = s.pair.master->clone_reader();
  EXPECT_TRUE(reader);
  s.reader = std::move(*reader);
  auto child = s.pair.slave->spawn({"/bin/sh", {"-c", script}, std::move(cwd), std::move(env)});
  EXPECT_TRUE(child) << child.error();
  if (child) s.child = std::move(*child);
  s.pair.slave.reset();
  return s;
}

bool exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class PtyTest : public ::testing::Test {
 protected:
  // The program's reaper runs as it does in the application: it must leave our children alone.
  static void SetUpTestSuite() { init_process_management(); }
};

TEST_F(PtyTest, TheProgramRunsAttachedToTheConsoleAndOnlyToIt) {
  auto s = start_sh(
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo tty; "
      "ls /proc/self/fd | tr '\\n' ' '; echo; "
      // A session of its own that the console controls: sid equals pid, and /dev/tty opens.
      "echo \"$(ps -o sid= -p $$ | tr -d ' ') $$\"; : </dev/tty && echo controlling");
  const std::string out = read_all(*s.reader);
  EXPECT_NE(out.find("tty\r\n"), std::string::npos) << out;
  // 0, 1, 2 and the descriptor that ls itself reads the folder with.
  EXPECT_NE(out.find("0 1 2 3 \r\n"), std::string::npos) << out;
  const int pid = s.child->pid();
  EXPECT_NE(out.find(std::to_string(pid) + " " + std::to_string(pid)), std::string::npos) << out;
  EXPECT_NE(out.find("controlling"), std::string::npos) << out;
  EXPECT_EQ(s.child->wait(), 0);
}

TEST_F(PtyTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM},
                        {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto s = start_sh(c.script);
    read_all(*s.reader);
    EXPECT_EQ(s.child->wait(), c.code) << c.script;
    EXPECT_EQ(s.child->wait(), c.code) << "asked again: " << c.script;
  }
}

TEST_F(PtyTest, TheReaperLeavesTheExitToTheWaiter) {
  auto s = start_sh("exit 7");
  read_all(*s.reader);
  // The reaper looks about once a second and on every SIGCHLD.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.child->wait(), 7);
}

TEST_F(PtyTest, SizeAtOpenAndResize) {
  auto pair = open_pty({132, 43});
  ASSERT_TRUE(pair);
  auto reader = pair->master->clone_reader();
  auto writer = pair->master->take_writer();
  ASSERT_TRUE(reader && writer);
  auto child = pair->slave->spawn({"/bin/sh", {"-c", "stty size; read line; stty size"}, {}, std::nullopt});
  ASSERT_TRUE(child) << child.error();
  pair->slave.reset();
  std::string out;
  char buf[256];
  while (out.find("43 132\r\n") == std::string::npos) {
    auto got = (*reader)->read(buf);
    ASSERT_TRUE(got && *got > 0) << out;
    out.append(buf, *got);
  }
  ASSERT_TRUE(pair->master->resize({100, 30}));
  ASSERT_TRUE((*writer)->write_all(std::string_view("go\n")));
  out += read_all(**reader);
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_EQ((*child)->wait(), 0);
}

// The given environment and folder, and the mark of the console's own tree (in place of any the
// environment carries), so that what the session starts is known as its own.
TEST_F(PtyTest, ExactlyTheGivenEnvironmentAndFolder) {
  quarvo::testing::TempDir dir;
  auto s = start_sh("pwd; env | sort", {80, 24},
                    std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin", "QUARVO_PROCESS_TREE=someone-elses"},
                    dir.path());
  const std::string out = read_all(*s.reader);
  ASSERT_FALSE(s.child->mark().empty());
  EXPECT_NE(s.child->mark(), "someone-elses");
  EXPECT_EQ(out, dir.path().string() + "\r\nONLY=this\r\nPATH=/usr/bin:/bin\r\nPWD=" + dir.path().string() +
                     "\r\nQUARVO_PROCESS_TREE=" + s.child->mark() + "\r\n");
  EXPECT_EQ(s.child->wait(), 0);
}

TEST_F(PtyTest, StartFailuresNameTheStep) {
  auto pair = open_pty({80, 24});
  ASSERT_TRUE(pair);
  auto gone = pair->slave->spawn({"/bin/sh", {}, "/nonexistent/folder", std::nullopt});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  // A console takes one program.
  EXPECT_FALSE(pair->slave->spawn({"/bin/sh", {}, {}, std::nullopt}));

  auto other = open_pty({80, 24});
  ASSERT_TRUE(other);
  auto missing = other->slave->spawn({"/nonexistent/program", {}, {}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(PtyTest, KillEndsTheProgramAndItsJobsAndTheOutputEnds) {
  // A background job with job control on sits in a process group of its own.
  auto s = start_sh("set -m; sleep 300 & echo job=$!; sleep 300");
  std::string out;
  char buf[256];
  while (out.find("\r\n") == std::string::npos) {
    auto got = s.reader->read(buf);
    ASSERT_TRUE(got && *got > 0);
    out.append(buf, *got);
  }
  const int job = std::stoi(out.substr(out.find("job=") + 4));
  ASSERT_TRUE(exists(job));
  ASSERT_TRUE(s.child->kill());
  read_all(*s.reader);
  EXPECT_EQ(s.child->wait(), 128 + SIGKILL);
  // The job is ours now (the test is the orphans' reaper only inside the application); wait for
  // it to be gone from the process table or left as a zombie.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    const std::string stat = quarvo::testing::read_text("/proc/" + std::to_string(job) + "/stat");
    ended = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  // A kill after the wait touches nothing.
  EXPECT_TRUE(s.child->kill());
}

TEST_F(PtyTest, ReleasingTheConsoleEndsItsOutput) {
  auto s = start_sh("sleep 300");
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    s.pair.master.reset();
  });
  EXPECT_EQ(read_all(*s.reader), "");
  release.join();
  ASSERT_TRUE(s.child->kill());
  EXPECT_EQ(s.child->wait(), 128 + SIGKILL);
}

TEST_F(PtyTest, WritesReachTheProgram) {
  auto pair = open_pty({80, 24});
  ASSERT_TRUE(pair);
  auto reader = pair->master->clone_reader();
  auto writer = pair->master->take_writer();
  ASSERT_TRUE(reader && writer);
  EXPECT_FALSE(pair->master->take_writer());
  auto child = pair->slave->spawn({"/bin/sh", {"-c", "stty -echo; read a; read b; echo \"[$a|$b]\""}, {}, std::nullopt});
  ASSERT_TRUE(child);
  pair->slave.reset();
  const std::string input = "one €\ntwo\n";
  ASSERT_TRUE((*writer)->write_all(input));
  ASSERT_TRUE((*writer)->flush());
  EXPECT_NE(read_all(**reader).find("[one €|two]"), std::string::npos);
  EXPECT_EQ((*child)->wait(), 0);
}

}  // namespace
}  // namespace quarvo::platform
