// Terminal shells, PATH and shims, output decoding, and sessions with real shells on real consoles.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/data_root.hpp"
#include "json/read.hpp"
#include "platform/process.hpp"
#include "records/env_file.hpp"
#include "terminal/paths.hpp"
#include "terminal/sessions.hpp"
#include "terminal/shells.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo::terminal {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::read_text;
using quarvo::testing::ScopedEnv;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

// Setting the permissions replaces the mode write_text left, so the file ends as 0700 and counts
// as a runnable program in PATH lookups. An existing file at the path gets the new script.
void make_program(const std::filesystem::path& path, const std::string& script = "#!/bin/sh\nexit 0\n") {
  write_text(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// ---- output decoding ----

TEST(TerminalOutput, DecodingKeepsSplitCharactersWholeAndReplacesBadBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    // A read that completes no character still has its entry, an empty string, so both lists have
    // the same length.
    std::vector<std::string> texts;  // one per read
  };
  // Literals such as "a\xFF" "b" are split because a hex escape swallows every hex digit after it,
  // and "\xFFb" would be read as one escape. The bytes EF BF BD are U+FFFD, the replacement
  // character; the surrogate case expects one for each of its three bytes.
  const Case cases[] = {
      {"plain text", {"ab", "c"}, {"ab", "c"}},
      {"euro sign split two plus one", {"x\xE2\x82", "\xAC y"}, {"x", "\xE2\x82\xAC y"}},
      {"euro sign split one plus two", {"\xE2", "\x82\xAC"}, {"", "\xE2\x82\xAC"}},
      {"four bytes in four reads", {"\xF0", "\x9F", "\x98", "\x80!"}, {"", "", "", "\xF0\x9F\x98\x80!"}},
      {"stray 0xFF with its neighbours", {"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}},
      {"lone continuation byte", {"\x80z"}, {"\xEF\xBF\xBDz"}},
      // An invalid byte first: everything goes, the cut sequence at the end too.
      {"bad byte then a cut sequence", {"\xFF" "a\xE2\x82", "\xAC"}, {"\xEF\xBF\xBD" "a\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"surrogate is invalid", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a start that can't become valid", {"\xE2" "a"}, {"\xEF\xBF\xBD" "a"}},
  };
  for (const auto& c : cases) {
    // The buffer lives across the reads of one case. With "x\xE2\x82" the call gives "x" and
    // leaves E2 82 behind; the next read appends AC, so the euro sign comes out whole at the start
    // of the second text.
    std::string pending;
    std::vector<std::string> texts;
    for (const auto& r : c.reads) {
      pending += r;
      texts.push_back(take_output_text(pending));
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    // A UTF-8 character has at most four bytes, so an unfinished one can't hold back more than
    // three. A longer rest would mean that output is being kept for no reason.
    EXPECT_LE(pending.size(), 3u) << c.name;
  }
}

// ---- PATH lists ----

TEST(TerminalPath, SplitAndJoinPerSeparator) {
  using V = std::vector<std::string>;
  // An empty list has no entries rather than one empty entry. Between two separators the empty
  // entry is kept, and so are repeats.
  EXPECT_EQ(split_path_list("", ':'), V{});
  EXPECT_EQ(split_path_list("/a:/b::/a", ':'), (V{"/a", "/b", "", "/a"}));
  // With ';' a quoted entry may hold the separator, and the quotes themselves are taken off.
  EXPECT_EQ(split_path_list(R"(C:\a;"D:\x;y";C:\a)", ';'), (V{R"(C:\a)", R"(D:\x;y)", R"(C:\a)"}));

  struct Case {
    V folders;
    char separator;
    std::optional<std::string> joined;  // none: refused
  };
  // ':' lists have no quoting, so a folder with ':' in its name is dropped and the rest still
  // joined. ';' lists put quotes around such a folder, which is why a folder that itself holds a
  // quote makes the whole join fail there.
  const Case cases[] = {
      {{"/a", "/b c", "/a"}, ':', "/a:/b c:/a"},
      {{"/a", "/x:y", "/b"}, ':', "/a:/b"},            // can't be listed: left out
      {{"/x:y", "/b"}, ':', "/b"},
      {{"/q\"uote"}, ':', "/q\"uote"},                 // harmless here
      {{R"(C:\a)", R"(D:\x;y)"}, ';', R"(C:\a;"D:\x;y")"},
      {{R"(C:\a)", R"(C:\q"uote)"}, ';', std::nullopt},
  };
  for (const auto& c : cases) {
    const auto joined = join_path_list(c.folders, c.separator);
    if (c.joined) {
      ASSERT_TRUE(joined) << *c.joined;
      EXPECT_EQ(*joined, *c.joined);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error(), "path segment contains `\"`");
    }
  }
  // A folder holding ';' comes back between quotes after a round trip.
  EXPECT_EQ(join_path_list(split_path_list(R"(C:\a;"D:\x;y")", ';'), ';'), R"(C:\a;"D:\x;y")");
}

TEST(TerminalPath, TheShellsEnvironmentOverridesAndRemoves) {
  const std::vector<std::string> base = {"HOME=/home/u", "PATH=/usr/bin", "TERM=dumb", "ORIGINAL_PATH=/old",
                                         "KEEP=1"};
  // Each kind of conflict appears once: PATH and ORIGINAL_PATH are in both inputs, TERM has a
  // third value forced on it, and COLORTERM is set by the variables alone.
  const std::map<std::string, std::string> vars = {
      {"PATH", "/user/path"}, {"TERM", "vt100"}, {"COLORTERM", "no"}, {"ORIGINAL_PATH", "/mine"}, {"APP", "x"}};
  // The PATH argument beats both other PATH values, and TERM and COLORTERM come out fixed whatever
  // was asked for. ORIGINAL_PATH is dropped even when the variables set it.
  auto env = shell_environment(base, vars, "/tools:/usr/bin", {{"CHERE_INVOKING", "1"}});
  // The result is compared as a sorted list, so the test doesn't depend on the order of the
  // entries.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"APP=x", "CHERE_INVOKING=1", "COLORTERM=truecolor", "HOME=/home/u",
                                           "KEEP=1", "PATH=/tools:/usr/bin", "TERM=xterm-256color"}));
}

// ---- shells ----

class TerminalShells : public ::testing::Test {
 protected:
  std::filesystem::path bin() const { return dir_ / "bin"; }
  TempDir dir_;
};

TEST_F(TerminalShells, ChoiceBySettingAndWhatIsInstalled) {
  struct Case {
    std::string setting;
    std::vector<std::string> installed;  // programs on PATH
    std::optional<std::string> user_shell;
    std::string title;
    std::string program;  // "<bin>/" stands for the PATH folder
    std::vector<std::string> args;
  };
  // For "auto", Bash comes before PowerShell, and the user's shell is the last resort.
  // "powershell" prefers pwsh to powershell and falls back to Bash if neither is there. "cmd"
  // ignores the installed programs and takes SHELL, or sh when SHELL is unset or empty. An unknown
  // setting gives the same result as "auto" here.
  const Case cases[] = {
      {"auto", {"bash", "pwsh"}, "/bin/zsh", "Bash", "<bin>/bash", {"-i"}},
      {"gitbash", {"bash"}, "/bin/zsh", "Bash", "<bin>/bash", {"-i"}},
      {"something else", {"bash"}, "/bin/zsh", "Bash", "<bin>/bash", {"-i"}},
      {"auto", {"pwsh"}, "/bin/zsh", "PowerShell", "pwsh.exe", {"-NoLogo"}},
      {"auto", {}, "/bin/zsh", "Shell", "/bin/zsh", {"-i"}},
      {"powershell", {"bash", "pwsh"}, "/bin/zsh", "PowerShell", "pwsh.exe", {"-NoLogo"}},
      {"powershell", {"bash", "powershell"}, "/bin/zsh", "PowerShell", "powershell.exe", {"-NoLogo"}},
      {"powershell", {"bash"}, "/bin/zsh", "Bash", "<bin>/bash", {"-i"}},
      {"powershell", {}, std::nullopt, "Shell", "sh", {"-i"}},
      {"cmd", {"bash", "pwsh"}, "/bin/zsh", "Shell", "/bin/zsh", {"-i"}},
      {"cmd", {"bash"}, std::nullopt, "Shell", "sh", {"-i"}},
      {"cmd", {}, "", "Shell", "sh", {"-i"}},
  };
  for (const auto& c : cases) {
    // The folder is emptied for each case, or a program from the case before would still be found.
    std::filesystem::remove_all(bin());
    std::filesystem::create_directories(bin());
    for (const auto& p : c.installed) make_program(bin() / p);
    // A folder of the same name earlier on PATH is no program.
    std::filesystem::create_directories(dir_ / "decoy" / "bash");
    // PATH holds just the two test folders, so a bash installed on the machine can't change the
    // choice.
    ScopedEnv path("PATH", (dir_ / "decoy").string() + ":" + bin().string());
    ScopedEnv shell("SHELL", c.user_shell);
    const ShellSpec spec = choose_shell(c.setting);
    const std::string where = c.setting + " with " + std::to_string(c.installed.size()) + " installed";
    EXPECT_EQ(spec.title, c.title) << where;
    std::string program = c.program;
    // The prefix is six characters long, slash included, so "<bin>/bash" leaves "bash". With the
    // slash kept, the rest would be an absolute path and would replace bin() instead of extending
    // it.
    if (program.starts_with("<bin>/")) program = (bin() / program.substr(6)).string();
    EXPECT_EQ(spec.program, program) << where;
    EXPECT_EQ(spec.args, c.args) << where;
    using Vars = std::vector<std::pair<std::string, std::string>>;
    // CHERE_INVOKING goes with Bash alone; the other shells must get no extra variables.
    const Vars extra = spec.title == "Bash" ? Vars{{"CHERE_INVOKING", "1"}} : Vars{};
    EXPECT_EQ(spec.env, extra) << where;
  }
}

TEST_F(TerminalShells, TheListShowsWhatThisMachineHas) {
  std::filesystem::create_directories(bin());
  make_program(bin() / "bash");
  make_program(bin() / "powershell");
  ScopedEnv path("PATH", bin().string());
  ScopedEnv shell("SHELL", std::nullopt);
  // The whole text is compared, so the order of rows and keys is part of what is checked. The ids
  // are the values the setting takes, and a shell that isn't there keeps its row with a null path.
  EXPECT_EQ(terminal_shells(),
            R"([{"id":"gitbash","label":"Bash","available":true,"path":")" + (bin() / "bash").string() +
                R"("},{"id":"powershell","label":"PowerShell","available":true,"path":")" +
                (bin() / "powershell").string() +
                R"("},{"id":"cmd","label":"Shell","available":false,"path":null}])");

  // Now both PowerShell programs are in the folder, and the row must switch from powershell to
  // pwsh.
  make_program(bin() / "pwsh");
  ScopedEnv user_shell("SHELL", "/bin/sh");
  const auto rows = list_shells();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].path, bin() / "pwsh");
  EXPECT_EQ(rows[2].path, std::filesystem::path("/bin/sh"));

  ScopedEnv nothing("PATH", std::nullopt);
  // The list reports a SHELL that points nowhere as missing. Opening a terminal still tries such a
  // path and fails at the start, as the OpenFailures test shows.
  ScopedEnv gone("SHELL", "/nonexistent/shell");
  for (const auto& row : list_shells()) EXPECT_FALSE(row.path) << row.id;
}

// ---- PATH, variables and shims of an environment ----

class TerminalEnvTest : public quarvo::testing::DataRootTest {
 protected:
  // The source is global to the process. Left in place, its variables would turn up in the exact
  // comparisons of later tests.
  ~TerminalEnvTest() override { set_mail_env_vars_source(nullptr); }

  // Registers an installed package whose executable is `program` in its own folder.
  void install(const std::string& catalog_id, const std::filesystem::path& folder) {
    // Just the folder is made here; a test that wants a program in it calls make_program itself.
    std::filesystem::create_directories(folder);
    // The rows pile up in installed_ and the file is written anew with all of them, so a second
    // call keeps the first package registered.
    installed_ += std::string(installed_.empty() ? "" : ",") + R"({"catalogId":")" + catalog_id +
                  R"(","version":"1","dir":)" + quote(folder.string()) + R"(,"installedAt":"t"})";
    write_text(root() / "installed.json", "[" + installed_ + "]");
  }
  // Nothing is escaped, so this suits only text without quotes, backslashes or control characters.
  static std::string quote(const std::string& s) { return "\"" + s + "\""; }

  // The services keep the order of the ids, which decides the order of their folders on PATH. An
  // id needn't be installed.
  records::Environment environment(std::vector<std::string> catalog_ids) {
    records::Environment env;
    env.id = "env-1";
    env.name = "Shop";
    env.slug = "shop";
    env.path = (dir_ / "project").string();
    env.domain = "shop.localhost";
    for (auto& id : catalog_ids) {
      records::ServiceConfig s;
      s.id = "svc-" + id;
      s.env_id = env.id;
      s.catalog_id = id;
      env.services.push_back(std::move(s));
    }
    return env;
  }

  std::string installed_;
};

TEST_F(TerminalEnvTest, PathPutsServiceFoldersThenToolsThenOurs) {
  // php-8.3 and php-8.2 share a folder; node-22 has its own; redis-5 is not installed.
  const auto shared = dir_ / "pkgs" / "php";
  const auto node = dir_ / "pkgs" / "node";
  install("php-8.3", shared);
  install("php-8.2", shared);
  install("node-22", node);
  make_program(shared / "php");
  make_program(node / "node");
  ScopedEnv path("PATH", "/usr/bin:" + node.string() + ":/bin");

  // The folder shared by the two php versions is listed once, at the place of the first, and
  // redis-5 adds nothing. The node folder shows up twice in the result: once for its service and
  // once from the inherited PATH.
  auto term = write_php_tool_shims(environment({"php-8.3", "redis-5", "node-22", "php-8.2"}));
  ASSERT_TRUE(term) << term.error();
  // The tools folder doesn't exist: not listed. Inherited entries are never compared.
  EXPECT_EQ(term->path, shared.string() + ":" + node.string() + ":/usr/bin:" + node.string() + ":/bin");

  // Once the tools folder exists it goes after the service folders and before the inherited
  // entries, so a service's own program wins over a tool of the same name.
  std::filesystem::create_directories(root() / "tools" / "bin");
  term = write_php_tool_shims(environment({"php-8.3"}));
  ASSERT_TRUE(term);
  EXPECT_EQ(term->path, shared.string() + ":" + (root() / "tools" / "bin").string() + ":/usr/bin:" +
                            node.string() + ":/bin");
}

TEST_F(TerminalEnvTest, AFolderHoldingTheSeparatorIsLeftOut) {
  const auto odd = dir_ / "pk:gs";
  install("php-8.3", odd);
  make_program(odd / "php");
  ScopedEnv path("PATH", "/usr/bin");
  auto term = write_php_tool_shims(environment({"php-8.3"}));
  ASSERT_TRUE(term);
  // Listing "pk:gs" would split it into two folders that don't exist, so the inherited PATH is all
  // that remains, and the call still succeeds.
  EXPECT_EQ(term->path, "/usr/bin");
}

TEST_F(TerminalEnvTest, ShimsAreWrittenBesideTheirArchivesAndNeverRewritten) {
  const auto tools = root() / "tools" / "bin";
  std::filesystem::create_directories(tools);
  write_text(tools / "wp-cli.phar", "phar");
  ASSERT_TRUE(write_php_tool_shims(environment({})));
  // The shim finds its archive through its own location rather than a fixed path. exec lets php
  // take the place of the shell, so php's exit code is the shim's, and the quoted "$@" keeps
  // arguments with spaces in one piece.
  EXPECT_EQ(read_text(tools / "wp"), "#!/bin/sh\nexec php \"$(dirname \"$0\")/wp-cli.phar\" \"$@\"\n");
  struct stat st{};
  ASSERT_EQ(::stat((tools / "wp").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permission and special bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(tools / "composer"));  // no archive, no shim

  // A file already named like the shim is kept as it is, while the missing composer shim is added
  // in the same call.
  write_text(tools / "wp", "mine");
  write_text(tools / "composer.phar", "phar");
  ASSERT_TRUE(write_php_tool_shims(environment({})));
  EXPECT_EQ(read_text(tools / "wp"), "mine");
  EXPECT_EQ(read_text(tools / "composer"), "#!/bin/sh\nexec php \"$(dirname \"$0\")/composer.phar\" \"$@\"\n");

  // The shim really runs its archive with the php on PATH.
  const auto fake_php = dir_ / "fakebin" / "php";
  make_program(fake_php, "#!/bin/sh\necho \"php $*\"\n");
  // The shell is given the full path of the shim, so "$0" leads to the tools folder. /usr/bin and
  // /bin stay on PATH because the shim calls dirname; the fake php comes first and prints what it
  // was given.
  const auto out = quarvo::testing::run_process("/bin/sh", {(tools / "composer").string(), "install", "a b"}, "",
                                                {{"PATH", fake_php.parent_path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(out.out, "php " + (tools / "composer.phar").string() + " install a b\n");
}

TEST_F(TerminalEnvTest, VariablesTheEnvironmentsOwnThenMailThenItsIdAndDomain) {
  auto env = environment({});
  // mail_host is in lower case to show that mail variables are matched without regard to case.
  // QUARVO_ENV is set to show that the user can't override it.
  env.env_vars = {{"mail_host", "mine"}, {"QUARVO_ENV", "user"}, {"APP", "1"}};
  // Before the shared tools are there, no mail variables.
  auto term = write_php_tool_shims(env);
  ASSERT_TRUE(term);
  EXPECT_EQ(term->variables, (std::map<std::string, std::string>{{"APP", "1"},
                                                                 {"QUARVO_DOMAIN", "shop.localhost"},
                                                                 {"QUARVO_ENV", "env-1"},
                                                                 {"mail_host", "mine"}}));
  set_mail_env_vars_source([] {
    return std::vector<std::pair<std::string, std::string>>{{"MAIL_HOST", "127.0.0.1"}, {"MAIL_PORT", "1025"}};
  });
  term = write_php_tool_shims(env);
  ASSERT_TRUE(term);
  // MAIL_HOST is left out because the environment already has mail_host, and MAIL_PORT is added.
  // QUARVO_ENV is the environment's id, not the user's "user".
  EXPECT_EQ(term->variables, (std::map<std::string, std::string>{{"APP", "1"},
                                                                 {"MAIL_PORT", "1025"},
                                                                 {"QUARVO_DOMAIN", "shop.localhost"},
                                                                 {"QUARVO_ENV", "env-1"},
                                                                 {"mail_host", "mine"}}));
}

TEST_F(TerminalEnvTest, TheExternalTerminalGetsFolderVariablesAndPath) {
  ScopedEnv inherited("INHERITED", "yes");
  // The command starts without an environment of its own, and the call has to fill one in.
  platform::Command command{"/usr/bin/xterm", {"-e", "x"}, {}, std::nullopt};
  apply_terminal_env(command, "/project", {{"QUARVO_ENV", "env-1"}, {"INHERITED", "replaced"}}, "/a:/b");
  EXPECT_EQ(command.program, "/usr/bin/xterm");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-e", "x"}));
  EXPECT_EQ(command.cwd, "/project");
  ASSERT_TRUE(command.env);
  // Entries are compared whole, so looking for "INHERITED=yes" tells a replaced value from one
  // that was merely added beside the old.
  const auto has = [&](const std::string& e) {
    return std::find(command.env->begin(), command.env->end(), e) != command.env->end();
  };
  EXPECT_TRUE(has("QUARVO_ENV=env-1"));
  EXPECT_TRUE(has("INHERITED=replaced"));
  EXPECT_FALSE(has("INHERITED=yes"));
  EXPECT_TRUE(has("PATH=/a:/b"));
  // The inherited PATH must be replaced, not joined by a second entry, since which of two a
  // program reads depends on the program.
  EXPECT_EQ(std::count_if(command.env->begin(), command.env->end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
}

// ---- sessions ----

class TerminalSessions : public quarvo::testing::DataRootTest {
 protected:
  static void SetUpTestSuite() { platform::init_process_management(); }

  TerminalSessions() {
    core::testing::reset_app_handle();
    core::set_app_handle(&events_);
    std::filesystem::create_directories(project());
    write_env();
    use_shell("cmd");
  }
  // Sessions are closed first because their readers end only with them, and the handle is reset
  // last. The events_ member is destroyed after this body, so the readers have something to write
  // to until they are done.
  ~TerminalSessions() override {
    close_all_terminals();
    // Every reader thread has sent its exit, and emits nothing more to the handle that goes now.
    EXPECT_TRUE(readers_done());
    core::testing::reset_app_handle();
  }

  // The space in the name shows whether the path reaches the shell in one piece.
  std::filesystem::path project() const { return dir_.path() / "project dir"; }

  // ASSERT macros need a function that returns void, so this can't sit in the constructor. A
  // failure here leaves this function but doesn't stop the test.
  void write_env() {
    records::Environment env;
    env.id = "env-1";
    env.name = "Shop";
    env.slug = "shop";
    env.path = project().string();
    env.domain = "shop.localhost";
    ASSERT_TRUE(records::write_envs_json(records::envs_path(), {env}));
  }
  // The file is replaced whole. The fixture's "cmd" leads to SHELL, which shell_ sets to /bin/sh,
  // so tests don't depend on the shell of whoever runs them.
  void use_shell(const std::string& setting) {
    write_text(root() / "settings.json", R"({"terminalShell":")" + setting + "\"}");
  }

  template <class F>
  bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // The deadline is looked at only after done() has failed, so the condition gets one more try
      // after the last sleep.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string open(uint16_t cols = 80, uint16_t rows = 24) {
    auto info = terminal_open("env-1", cols, rows);
    // The function returns a value, so a fatal ASSERT isn't possible; a failed open is recorded
    // and the caller gets an empty id.
    EXPECT_TRUE(info) << info.error();
    if (!info) return "";
    const auto parsed = json::parse(*info);
    return std::string(parsed->find("id")->as_string());
  }

  // The decoded output of a session so far, each event's data in turn.
  std::vector<std::string> data_of(const std::string& id) const {
    std::vector<std::string> out;
    // Events of all sessions land in one list, so they are sorted out by name and id. Parsing
    // undoes the JSON escapes and gives the text to compare.
    for (const auto& [name, payload] : events_.events()) {
      if (name != "ev:terminalData") continue;
      const auto parsed = json::parse(payload);
      if (parsed->find("id")->as_string() == id) out.emplace_back(parsed->find("data")->as_string());
    }
    return out;
  }
  // One line of output can be spread over several events, so searches run on the joined text.
  std::string output_of(const std::string& id) const {
    std::string all;
    for (const auto& d : data_of(id)) all += d;
    return all;
  }
  std::vector<std::string> exits_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_.events()) {
      // The payload is kept as raw JSON so that tests can compare its exact form. Searching for
      // the id with its quotes rules out a match on part of a longer id.
      if (name == "ev:terminalExit" && payload.find("\"" + id + "\"") != std::string::npos) out.push_back(payload);
    }
    return out;
  }
  // The console echoes what is typed, and that is in the output too. Tests therefore wait for text
  // that appears only once the shell has expanded the command, such as "<50 200>" for a typed
  // "<$(stty size)>".
  bool output_shows(const std::string& id, const std::string& text) {
    return wait_until([&] { return output_of(id).find(text) != std::string::npos; });
  }
  // Every reader thread has ended (after its session's one exit event).
  bool readers_done() {
    return wait_until([] { return running_readers() == 0; });
  }

  quarvo::testing::RecordingAppHandle events_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST_F(TerminalSessions, OpenAnswersTheInfoAndTheShellRunsInTheProject) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const auto info = terminal_open("env-1", 80, 24);
  ASSERT_TRUE(info) << info.error();
  const auto parsed = json::parse(*info);
  const std::string id(parsed->find("id")->as_string());
  EXPECT_EQ(*info, R"({"id":")" + id + R"(","envId":"env-1","title":"Shop","shell":"Shell"})");
  // 36 characters is the length of a UUID written with its dashes.
  EXPECT_EQ(id.size(), 36u);
  ASSERT_TRUE(terminal_write(id, "echo \"[$QUARVO_ENV|$TERM|$COLORTERM|$(pwd)]\"\n"));
  EXPECT_TRUE(output_shows(id, "[env-1|xterm-256color|truecolor|" + project().string() + "]")) << output_of(id);
  ASSERT_TRUE(terminal_write(id, "exit 4\n"));
  ASSERT_TRUE(wait_until([&] { return !exits_of(id).empty(); }));
  EXPECT_EQ(exits_of(id), (std::vector<std::string>{R"({"id":")" + id + R"(","code":4})"}));
  // There is no wait between the exit event and these calls, so the session must already be closed
  // to callers when the event goes out.
  EXPECT_EQ(terminal_write(id, "x"), Status(fail("Terminal is closed")));
  EXPECT_EQ(terminal_resize(id, 80, 24), Status(fail("Terminal is closed")));
}

TEST_F(TerminalSessions, ConsoleSizesHaveAFloorAndFollowResizes) {
  struct Case {
    uint16_t cols, rows;
    std::string stty;
  };
  // stty prints rows before columns, so 200 by 50 reads "50 200". The floor is 10 columns and 2
  // rows: 5 by 1 becomes "2 10".
  const Case cases[] = {{0, 0, "2 10"}, {5, 1, "2 10"}, {200, 50, "50 200"}};
  for (const auto& c : cases) {
    const std::string id = open(c.cols, c.rows);
    ASSERT_TRUE(terminal_write(id, "echo \"<$(stty size)>\"\n"));
    EXPECT_TRUE(output_shows(id, "<" + c.stty + ">")) << c.cols << "x" << c.rows << ": " << output_of(id);
    terminal_close(id);
  }
  const std::string id = open(80, 24);
  ASSERT_TRUE(terminal_resize(id, 120, 33));
  ASSERT_TRUE(terminal_write(id, "echo \"<$(stty size)>\"\n"));
  EXPECT_TRUE(output_shows(id, "<33 120>")) << output_of(id);
  // The floor holds for a resize as well as for an open.
  ASSERT_TRUE(terminal_resize(id, 3, 0));
  ASSERT_TRUE(terminal_write(id, "echo \"<$(stty size)>\"\n"));
  EXPECT_TRUE(output_shows(id, "<2 10>")) << output_of(id);
}

TEST_F(TerminalSessions, SplitCharactersArriveWholeAndBadBytesAreReplaced) {
  const std::string id = open();
  // After C++ unescaping, printf gets octal escapes: E2 82, then AC after the pause, then FF. The
  // pause makes the console deliver the euro sign in two reads. The echoed command shows the
  // escapes as plain digits, so it can't be taken for the real bytes.
  ASSERT_TRUE(terminal_write(id, "printf 'A\\342\\202'; sleep 0.3; printf '\\254B\\n'; printf 'c\\377d\\n'\n"));
  ASSERT_TRUE(output_shows(id, "c\xEF\xBF\xBD" "d"));
  const auto data = data_of(id);
  bool euro_whole_at_start = false;
  for (const auto& d : data) {
    // The two held bytes go out with the read that completes them, so some event must begin with
    // the whole sign followed by B.
    if (d.starts_with("\xE2\x82\xAC" "B")) euro_whole_at_start = true;
    EXPECT_TRUE(d.find("\xE2\x82") == std::string::npos || d.find("\xE2\x82\xAC") != std::string::npos) << d;
  }
  EXPECT_TRUE(euro_whole_at_start) << output_of(id);
}

TEST_F(TerminalSessions, CloseEndsTheShellAndItsJobsAndSendsOneExitWithoutCode) {
  const std::string id = open();
  // $! is the process id of the background job and $$ that of the shell. The echoed command has no
  // digits in those places, so the pattern matches the printed line alone.
  ASSERT_TRUE(terminal_write(id, "sleep 300 & echo \"<job $! shell $$>\"\n"));
  const std::regex ids("<job ([0-9]+) shell ([0-9]+)>");
  std::smatch m;
  // The match results point into this string, so it is declared outside the lambda and must stay
  // unchanged until both numbers are read.
  std::string out;
  ASSERT_TRUE(wait_until([&] {
    out = output_of(id);
    return std::regex_search(out, m, ids);
  })) << out;
  const int job = std::stoi(m[1]);
  const int shell = std::stoi(m[2]);
  terminal_close(id);
  terminal_close(id);  // again: nothing
  // All readers are waited for before the exits are counted, so a second event from the repeated
  // close would be seen.
  ASSERT_TRUE(readers_done());
  EXPECT_EQ(exits_of(id), (std::vector<std::string>{R"({"id":")" + id + R"(","code":null})"}));
  // The shell was collected, not left a zombie, and its job is gone too (collected by the reaper).
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(shell)); }));
  // An interactive shell puts a background job in its own process group, so ending the shell's
  // group alone would miss it. The job would sleep for 300 seconds, so its absence within 5 means
  // it was ended.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(job)); }, 5s));
  EXPECT_EQ(open_session_count(), 0u);
}

TEST_F(TerminalSessions, AShellThatEndsBeforeTheAnswerStillSendsItsOneExit) {
  const auto quick = dir_.path() / "quick-shell";
  make_program(quick, "#!/bin/sh\necho bye\nexit 5\n");
  ScopedEnv shell("SHELL", quick.string());
  std::vector<std::string> ids;
  // The shell may end before or after terminal_open returns, and repeating the open gives both
  // orders a chance to occur.
  for (int i = 0; i < 20; ++i) ids.push_back(open());
  ASSERT_TRUE(readers_done());
  for (const auto& id : ids) {
    EXPECT_EQ(exits_of(id), (std::vector<std::string>{R"({"id":")" + id + R"(","code":5})"}));
  }
  EXPECT_EQ(open_session_count(), 0u);
}

TEST_F(TerminalSessions, OpenFailures) {
  EXPECT_EQ(terminal_open("env-2", 80, 24), Result<std::string>(fail("Environment not found: env-2")));

  std::filesystem::remove_all(project());
  // A missing working folder gives the same message as a missing program, as both fail with "no
  // such file" (error 2).
  EXPECT_EQ(terminal_open("env-1", 80, 24),
            Result<std::string>(fail("Cannot start Shell: No such file or directory (os error 2)")));
  EXPECT_EQ(open_session_count(), 0u);

  // The folder is put back so that the program is the one thing missing in the next two attempts:
  // first as an absolute path, then as a bare name.
  std::filesystem::create_directories(project());
  ScopedEnv shell("SHELL", (dir_.path() / "no-such-shell").string());
  EXPECT_EQ(terminal_open("env-1", 80, 24),
            Result<std::string>(fail("Cannot start Shell: No such file or directory (os error 2)")));
  ScopedEnv named("SHELL", "no-such-shell-on-path");
  EXPECT_EQ(terminal_open("env-1", 80, 24),
            Result<std::string>(fail("Cannot start Shell: No such file or directory (os error 2)")));
  EXPECT_EQ(open_session_count(), 0u);
}

TEST_F(TerminalSessions, TheExitDrainEndsEverySession) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(open());
  // The prompt: "$ ", or "# " for root.
  for (const auto& id : ids) {
    // Waiting for the prompt makes sure that each shell is up and idle when it is closed.
    ASSERT_TRUE(wait_until([&] {
      const std::string out = output_of(id);
      return out.ends_with("$ ") || out.ends_with("# ");
    })) << output_of(id);
  }
  close_all_terminals();
  // The count is zero as soon as the call returns, while the exit events may come later from the
  // readers, which is why the loop below waits for them.
  EXPECT_EQ(open_session_count(), 0u);
  for (const auto& id : ids) {
    ASSERT_TRUE(wait_until([&] { return !exits_of(id).empty(); }));
    EXPECT_EQ(exits_of(id), (std::vector<std::string>{R"({"id":")" + id + R"(","code":null})"}));
    EXPECT_EQ(terminal_write(id, "x"), Status(fail("Terminal is closed")));
  }
}

TEST_F(TerminalSessions, UnknownIds) {
  EXPECT_EQ(terminal_write("nope", "x"), Status(fail("Terminal is closed")));
  EXPECT_EQ(terminal_resize("nope", 10, 10), Status(fail("Terminal is closed")));
  // Closing an unknown id does nothing and reports nothing.
  terminal_close("nope");
}

TEST_F(TerminalSessions, GitBashRunsBashInteractiveNotAsALoginShell) {
  use_shell("gitbash");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv home("HOME", dir_.path().string());  // no rc file of the machine's user
  const auto info = terminal_open("env-1", 80, 24);
  ASSERT_TRUE(info) << info.error();
  EXPECT_NE(info->find(R"("shell":"Bash")"), std::string::npos);
  const std::string id(json::parse(*info)->find("id")->as_string());
  ASSERT_TRUE(terminal_write(id, "echo \"<$- $CHERE_INVOKING $(shopt -q login_shell && echo login || echo nologin)>\"\n"));
  // In the echoed command "nologin" is followed by ")", so "nologin>" can come only from the
  // printed result.
  ASSERT_TRUE(output_shows(id, "nologin>")) << output_of(id);
  const std::string out = output_of(id);
  // The echoed command contains a '<' as well, so the last one is taken as the start of the
  // printed result.
  const auto at = out.rfind('<');
  EXPECT_NE(out.substr(at).find('i'), std::string::npos) << out;
  // The 1 is the value of CHERE_INVOKING, so this also shows that the variable reached the shell.
  EXPECT_NE(out.find(" 1 nologin>"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarvo::terminal
