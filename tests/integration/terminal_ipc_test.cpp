// Terminals through the real binary (`quarvo --ipc-stdio`): a real bash in a project whose PHP
// package is the system's own PHP, installed from the catalogue as a user installs it.
#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

const std::filesystem::path kQuarvo = QUARVO_BINARY;

std::string quote(const std::string& s) { return "\"" + s + "\""; }

int64_t int_of(const json::Value& v) {
  return v.type() == json::Value::Type::Unsigned ? static_cast<int64_t>(v.as_unsigned()) : v.as_signed();
}

class TerminalIpc : public ::testing::Test {
 protected:
  TerminalIpc() {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(home());
    write_text(root() / "settings.json", R"({"terminalShell":"gitbash"})");
    {
      testing::IpcSession ipc(kQuarvo, testing::run_environment(dir_.path()));
      php_id_ = testing::install_system_package(ipc, "php");
    }
    const std::string php_service =
        R"({"id":"svc-php","envId":"env-1","catalogId":")" + php_id_ +
        R"(","kind":"php","name":"php","port":null,"autoStart":false,"env":{}})";
    write_text(root() / "environments.json",
               R"([{"id":"env-1","name":"Shop","slug":"shop","path":)" + quote(project().string()) +
                   R"(,"domain":"shop.localhost","envVars":{},"services":[)" + php_service +
                   R"(],"createdAt":"t"},)"
                   R"({"id":"env-gone","name":"Gone","slug":"gone","path":)" + quote((dir_ / "deleted").string()) +
                   R"(,"domain":"gone.localhost","envVars":{},"services":[],"createdAt":"t"}])");
  }

  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }
  std::filesystem::path project() const { return dir_ / "My Project"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  // The package folder of the system's PHP, whose links `php` on the terminal's PATH finds.
  std::filesystem::path php_package() const { return root() / "packages" / php_id_; }

  std::unique_ptr<testing::Conversation> start() {
    return std::make_unique<testing::Conversation>(
        kQuarvo, std::vector<std::string>{"--ipc-stdio"},
        // No profile or rc file of the machine's user (the home is the test's): the shell shows its
        // own prompt. The shells are looked for on PATH, Debian's own folders: the real bash and sh
        // are what these tests run.
        testing::run_environment(dir_.path(),
                                 {{"SHELL", "/bin/sh"}, {"QUARVO_TEST_RECORDS", (dir_ / "records").string()}}));
  }

  // Reads lines until one satisfies `done`; every line read is kept in `lines_`. The limit only
  // bounds a failure (a shell's line on a busy machine may take seconds); a failure lists every
  // line that came (Quarvo's standard error is the test's).
  const json::Value* read_until(testing::Conversation& q, const std::function<bool(const json::Value&)>& done,
                                std::chrono::milliseconds limit = 90s) {
    // A helper's ASSERT ends only the helper: once the test has failed so, the reads that follow
    // don't wait out their limits one after the other.
    if (HasFatalFailure()) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = q.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      auto parsed = json::parse(*line);
      EXPECT_TRUE(parsed) << *line;
      if (!parsed) continue;
      lines_.push_back(std::move(*parsed));
      if (done(lines_.back())) return &lines_.back();
    }
    std::string seen;
    for (const auto& v : lines_) seen += json::Ordered(json::to_ordered(v)).dump() + "\n";
    ADD_FAILURE() << "no such line came after:\n" << seen;
    return nullptr;
  }
  const json::Value* answer(testing::Conversation& q, int id) {
    return read_until(q, [id](const json::Value& v) {
      const auto* i = v.find("id");
      return i != nullptr && i->is_integer() && int_of(*i) == id;
    });
  }
  // The answer to a request as one text: "ok " and the answer's JSON, "err " and the refusal, or
  // "no answer" (read_until has said what came instead).
  std::string reply(testing::Conversation& q, int id) {
    const auto* a = answer(q, id);
    if (a == nullptr) return "no answer";
    if (const auto* ok = a->find("ok")) return "ok " + json::Ordered(json::to_ordered(*ok)).dump();
    if (const auto* err = a->find("err"); err != nullptr && err->is_string()) return "err " + err->as_string();
    return "neither ok nor err: " + json::Ordered(json::to_ordered(*a)).dump();
  }
  static bool is_event(const json::Value& v, std::string_view name, const std::string& session) {
    const auto* e = v.find("event");
    if (e == nullptr || e->as_string() != name) return false;
    return v.find("payload")->find("id")->as_string() == session;
  }
  // The session's output so far.
  std::string output(const std::string& session) const {
    std::string out;
    for (const auto& v : lines_) {
      if (is_event(v, "ev:terminalData", session)) out += v.find("payload")->find("data")->as_string();
    }
    return out;
  }
  std::vector<const json::Value*> exits(const std::string& session) const {
    std::vector<const json::Value*> out;
    for (const auto& v : lines_) {
      if (is_event(v, "ev:terminalExit", session)) out.push_back(v.find("payload"));
    }
    return out;
  }
  void wait_output(testing::Conversation& q, const std::string& session, const std::string& text) {
    if (output(session).find(text) != std::string::npos) return;
    read_until(q, [&](const json::Value&) { return output(session).find(text) != std::string::npos; });
    ASSERT_NE(output(session).find(text), std::string::npos) << output(session);
  }
  void wait_output_matches(testing::Conversation& q, const std::string& session, const std::regex& re) {
    const auto matches = [&] { return std::regex_search(output(session), re); };
    if (!matches()) read_until(q, [&](const json::Value&) { return matches(); });
    ASSERT_TRUE(matches()) << output(session);
  }
  // The session's exit event (which may have come before an answer that was waited for).
  void wait_exit(testing::Conversation& q, const std::string& session) {
    if (exits(session).empty()) {
      read_until(q, [&](const json::Value& v) { return is_event(v, "ev:terminalExit", session); });
    }
  }
  std::string open(testing::Conversation& q, int call, const std::string& env_id, int cols, int rows) {
    q.send(R"({"id":)" + std::to_string(call) + R"(,"cmd":"terminal_open","args":{"envId":")" + env_id +
           R"(","cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}}");
    const auto* a = answer(q, call);
    if (a == nullptr || a->find("ok") == nullptr) {
      ADD_FAILURE() << "terminal_open failed";
      return "";
    }
    return a->find("ok")->find("id")->as_string();
  }
  void write(testing::Conversation& q, int call, const std::string& session, const std::string& data) {
    json::Ordered msg = {{"id", call}, {"cmd", "terminal_write"}, {"args", {{"id", session}, {"data", data}}}};
    q.send(msg.dump());
    ASSERT_EQ(reply(q, call), "ok null");
  }
  // The numbers a shell printed as "<a:b>" after `tag`.
  static std::pair<int, int> two_numbers(const std::string& out, const std::string& tag) {
    std::smatch m;
    const std::regex re(tag + "<([0-9]+):([0-9]+)>");
    if (!std::regex_search(out, m, re)) return {0, 0};
    return {std::stoi(m[1]), std::stoi(m[2])};
  }

  TempDir dir_;
  std::string php_id_;
  std::deque<json::Value> lines_;  // a deque: what read_until answers stays where it is
};

TEST_F(TerminalIpc, APhpProjectsShellFromPromptToExit) {
  ASSERT_FALSE(php_id_.empty());
  ASSERT_TRUE(std::filesystem::is_symlink(php_package() / "php"));
  auto q = start();

  q->send(R"({"id":1,"cmd":"terminal_shells","args":{}})");
  const auto* shells = answer(*q, 1);
  ASSERT_TRUE(shells != nullptr && shells->find("ok") != nullptr && shells->find("ok")->is_array()) << reply(*q, 1);
  const auto& rows = shells->find("ok")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].find("id")->as_string(), "gitbash");
  EXPECT_EQ(rows[0].find("path")->as_string(), "/usr/bin/bash");
  EXPECT_EQ(rows[2].find("label")->as_string(), "Shell");
  EXPECT_EQ(rows[2].find("path")->as_string(), "/bin/sh");

  const std::string id = open(*q, 2, "env-1", 0, 0);
  ASSERT_FALSE(id.empty());
  // A prompt (the system's bash.bashrc sets it here), then the shell waits. A prompt that fills its
  // last row to the end (the project's path, in the test's folder, has any length) is followed by
  // a space and a carriage return: readline moves to the next row itself.
  wait_output_matches(*q, id, std::regex("[$#] ( \r)?$"));

  write(*q, 3, id, "echo $QUARVO_ENV; command -v php; pwd\n");
  wait_output(*q, id, "\r\n" + project().string() + "\r\n");
  const std::string out = output(id);
  EXPECT_NE(out.find("env-1\r\n" + (php_package() / "php").string() + "\r\n" + project().string() + "\r\n"),
            std::string::npos)
      << out;

  // 0 by 0 opened as 10 by 2; a resize reaches the shell.
  write(*q, 4, id, "echo \"<$(stty size)>\"\n");
  wait_output(*q, id, "<2 10>");
  // Resized once the next prompt is up: readline reads the size and writes it back while it
  // prepares the terminal for a line, and a resize in between would be undone (as in any terminal).
  wait_output_matches(*q, id, std::regex("<2 10>[^]*[$#] ( \r)?$"));
  q->send(R"({"id":5,"cmd":"terminal_resize","args":{"id":")" + id + R"(","cols":100,"rows":30}})");
  ASSERT_EQ(reply(*q, 5), "ok null");
  write(*q, 6, id, "echo \"<$(stty size)>\"\n");
  wait_output(*q, id, "<30 100>");

  // A euro sign in two reads arrives whole; a byte 0xFF becomes U+FFFD.
  write(*q, 7, id, "printf '\\342\\202'; sleep 0.3; printf '\\254|\\n'; printf 'a\\377b\\n'\n");
  wait_output(*q, id, "a\xEF\xBF\xBD" "b");
  EXPECT_NE(output(id).find("\xE2\x82\xAC|"), std::string::npos);
  for (const auto& v : lines_) {
    if (!is_event(v, "ev:terminalData", id)) continue;
    const auto& data = v.find("payload")->find("data")->as_string();
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(data.find("\xEF\xBF\xBD|"), std::string::npos) << "the split sign was replaced";
  }

  write(*q, 8, id, "exit 3\n");
  wait_exit(*q, id);
  q->send(R"({"id":9,"cmd":"terminal_write","args":{"id":")" + id + R"(","data":"x"}})");
  EXPECT_EQ(reply(*q, 9), "err Terminal is closed");
  ASSERT_EQ(exits(id).size(), 1u);
  EXPECT_EQ(int_of(*exits(id)[0]->find("code")), 3);
  EXPECT_EQ(q->finish(), 0);
}

// A tool shim runs the archive beside it with the terminal's php, the system's own with the
// system's configuration: a real phar archive runs, with what the product's builds have compiled
// in (ctype, tokenizer) there too.
TEST_F(TerminalIpc, AToolShimRunsARealPharArchive) {
  const auto tools = root() / "tools" / "bin";
  std::filesystem::create_directories(tools);
  write_text(dir_ / "tool.php",
             "<?php echo 'inside ', basename(Phar::running(false)), ' ctype=', extension_loaded('ctype') ? 'on' : 'off',"
             " ' tokenizer=', extension_loaded('tokenizer') ? 'on' : 'off', ' args=', implode(',', array_slice($argv, 1)),"
             " \"\\n\";\n");
  const auto made = testing::run_process(php_package() / "php",
                                         {"-d", "phar.readonly=0", QUARVO_MAKE_PHAR, (tools / "wp-cli.phar").string(),
                                          "php/tool.php", "php/tool.php=" + (dir_ / "tool.php").string()},
                                         "", {}, 60s);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  auto q = start();
  const std::string id = open(*q, 1, "env-1", 120, 24);
  ASSERT_FALSE(id.empty());
  wait_output_matches(*q, id, std::regex("[$#] $"));
  write(*q, 2, id, "wp core version\n");
  wait_output(*q, id, "inside wp-cli.phar ctype=on tokenizer=on args=core,version\r\n");
  EXPECT_TRUE(std::filesystem::exists(tools / "wp"));
  write(*q, 3, id, "exit\n");
  wait_exit(*q, id);
  EXPECT_EQ(q->finish(), 0);
}

TEST_F(TerminalIpc, CloseEndsTheShellsProcessGroupAndLeavesNothing) {
  auto q = start();
  const std::string id = open(*q, 1, "env-1", 80, 24);
  ASSERT_FALSE(id.empty());
  // A foreground job of the shell's and a background one in a group of its own.
  write(*q, 2, id, "sleep 300 & echo \"ids<$!:$$>\"; sleep 301\n");
  wait_output_matches(*q, id, std::regex("ids<[0-9]+:[0-9]+>"));
  const auto [job, shell] = two_numbers(output(id), "ids");
  ASSERT_GT(job, 0);
  const std::string job_proc = "/proc/" + std::to_string(job);
  const std::string shell_proc = "/proc/" + std::to_string(shell);
  ASSERT_TRUE(std::filesystem::exists(shell_proc));

  q->send(R"({"id":3,"cmd":"terminal_close","args":{"id":")" + id + R"("}})");
  EXPECT_EQ(reply(*q, 3), "ok null");
  wait_exit(*q, id);
  ASSERT_EQ(exits(id).size(), 1u);
  EXPECT_TRUE(exits(id)[0]->find("code")->is_null());
  q->send(R"({"id":4,"cmd":"terminal_close","args":{"id":")" + id + R"("}})");
  EXPECT_EQ(reply(*q, 4), "ok null");

  // Everything of the session is gone: no process and no zombie under Quarvo. The foreground
  // job (sleep 301) ends on the terminal's hang-up a moment after the shell, and comes to Quarvo,
  // the subreaper, to be collected: that may take a moment too.
  const std::string children_of_quarvo =
      "/proc/" + std::to_string(q->pid()) + "/task/" + std::to_string(q->pid()) + "/children";
  (void)testing::eventually(
      [&] {
        return !std::filesystem::exists(job_proc) && !std::filesystem::exists(shell_proc) &&
               read_text(children_of_quarvo).empty();
      },
      60s);
  EXPECT_FALSE(std::filesystem::exists(shell_proc)) << read_text(shell_proc + "/stat");
  EXPECT_FALSE(std::filesystem::exists(job_proc)) << read_text(job_proc + "/stat");
  const std::string children = read_text(children_of_quarvo);
  std::string left;
  std::istringstream pids(children);
  for (std::string pid; pids >> pid;) left += read_text("/proc/" + pid + "/stat") + "\n";
  EXPECT_EQ(children, "") << left;
  EXPECT_EQ(exits(id).size(), 1u);
  EXPECT_EQ(q->finish(), 0);
}

// A terminal's shell is in the crash record while its session is open: a `nohup` job, which the
// shell's hang-up doesn't end, outlives a Quarvo killed outright, and the next start ends it.
TEST_F(TerminalIpc, ANohupJobThatOutlivesAKilledQuarvoIsEndedByTheNextStart) {
  auto q = start();
  const std::string id = open(*q, 1, "env-1", 80, 24);
  ASSERT_FALSE(id.empty());
  // The job's argument is this test's own.
  const std::string seconds = "1002." + std::to_string(::getpid());
  write(*q, 2, id, "nohup sleep " + seconds + " >/dev/null 2>&1 & echo \"ids<$!:$$>\"\n");
  wait_output_matches(*q, id, std::regex("ids<[0-9]+:[0-9]+>"));
  const auto [job, shell] = two_numbers(output(id), "ids");
  ASSERT_GT(job, 0);
  // Once it is sleep itself, which ignores the hang-up. Until then it is the shell's fork, or
  // nohup before it has set the hang-up aside, whose command line names the seconds too.
  const auto program_of = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
  };
  ASSERT_TRUE(testing::eventually([&] {
    const auto found = testing::processes_with_argument([&](std::string_view arg) { return arg == seconds; });
    return found.size() == 1 && found[0] == job && program_of(job) == "sleep";
  }));
  const auto record = root() / "processes.json";
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_NE(read_text(record).find("\"pid\": " + std::to_string(shell) + ","), std::string::npos) << read_text(record);
  EXPECT_NE(read_text(record).find("\"serviceId\": \"terminal\""), std::string::npos) << read_text(record);

  ::kill(q->pid(), SIGKILL);
  EXPECT_EQ(q->finish(), -1);
  // The console's hang-up ends the shell; the job ignores it.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(shell); }));
  EXPECT_FALSE(testing::process_gone(job));

  testing::IpcSession next(kQuarvo, testing::run_environment(dir_.path(), {{"SHELL", "/bin/sh"}}));
  EXPECT_TRUE(next.call("envs_list").contains("ok"));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(job); }));
  EXPECT_TRUE(testing::eventually(
      [&] {
        return next.stderr_text().find("[quarvo] ended 1 process that an earlier run of Quarvo left running") !=
               std::string::npos;
      }))
      << next.stderr_text();
  if (!testing::process_gone(job)) ::kill(job, SIGKILL);
  next.close_input();
  EXPECT_EQ(next.wait_exit(60s), 0) << next.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(record)) << read_text(record);
}

TEST_F(TerminalIpc, ADeletedProjectFolderAndAnUnknownEnvironment) {
  auto q = start();
  q->send(R"({"id":1,"cmd":"terminal_open","args":{"envId":"env-gone","cols":80,"rows":24}})");
  EXPECT_EQ(reply(*q, 1), "err Cannot start Bash: No such file or directory (os error 2)");
  q->send(R"({"id":2,"cmd":"terminal_open","args":{"envId":"env-9","cols":80,"rows":24}})");
  EXPECT_EQ(reply(*q, 2), "err Environment not found: env-9");
  EXPECT_EQ(q->finish(), 0);
}

TEST_F(TerminalIpc, TheExternalTerminalGetsTheSamePathAndVariables) {
  const auto bin = dir_ / "bin";
  // Needs nothing from PATH: the terminal is looked for there, and no system folder is on it, so
  // the machine's own terminal is never the one that runs.
  write_text(bin / "x-terminal-emulator",
             "#!/bin/sh\n{ pwd; echo \"$QUARVO_ENV\"; command -v php; } > \"$QUARVO_TEST_RECORDS/t.tmp\"\n"
             "/bin/mv \"$QUARVO_TEST_RECORDS/t.tmp\" \"$QUARVO_TEST_RECORDS/t\"\n");
  std::filesystem::permissions(bin / "x-terminal-emulator", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_ / "records");
  auto q = std::make_unique<testing::Conversation>(
      kQuarvo, std::vector<std::string>{"--ipc-stdio"},
      testing::run_environment(dir_.path(),
                               {{"PATH", bin.string()}, {"QUARVO_TEST_RECORDS", (dir_ / "records").string()}}));
  q->send(R"({"id":1,"cmd":"envs_open_terminal","args":{"envId":"env-1"}})");
  EXPECT_EQ(reply(*q, 1), "ok null");
  const auto record = dir_ / "records" / "t";
  // The terminal program is started and not waited for: its record comes when it comes.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); }, 60s));
  EXPECT_EQ(read_text(record), project().string() + "\nenv-1\n" + (php_package() / "php").string() + "\n");
  EXPECT_EQ(q->finish(), 0);
}

}  // namespace
}  // namespace quarvo
