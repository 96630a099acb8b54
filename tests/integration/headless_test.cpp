// The real binary driven through `quarvo --ipc-stdio`.
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "ipc_session.hpp"

#include "json/value.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::lines;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

const std::filesystem::path kQuarvo = QUARVO_BINARY;

// The proxy's default ports, 127.0.0.1:8080-8090, each held by a listener of the test's own while
// it lives (those another program holds already are left to it), for a run whose data root has
// no settings yet: its proxy then finds none of them and listens nowhere.
class DefaultProxyPortsHeld {
 public:
  DefaultProxyPortsHeld() {
    for (uint16_t port = 8080; port <= 8090; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~DefaultProxyPortsHeld() {
    for (const int fd : fds_) ::close(fd);
  }
  DefaultProxyPortsHeld(const DefaultProxyPortsHeld&) = delete;
  DefaultProxyPortsHeld& operator=(const DefaultProxyPortsHeld&) = delete;

 private:
  std::vector<int> fds_;
};

class Headless : public ::testing::Test {
 protected:
  Headless() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(records());
    std::filesystem::create_directories(project());
  }

  std::filesystem::path data_home() const { return dir_ / "data"; }
  std::filesystem::path root() const { return data_home() / "quarvo"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path records() const { return dir_ / "records"; }
  std::filesystem::path project() const { return dir_ / "My Project"; }

  // A run's environment (its data root with test ports for the proxy), with `env` entries added
  // or in place of these.
  std::map<std::string, std::optional<std::string>> environment(
      const std::map<std::string, std::optional<std::string>>& env = {}) const {
    // The programs Quarvo looks for (the opener, terminals, VS Code) are found only where the test
    // puts them: no folder of the machine's own is on PATH.
    std::map<std::string, std::optional<std::string>> base = {{"PATH", bin().string()},
                                                              {"QUARVO_TEST_RECORDS", records().string()}};
    for (const char* v : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) base.emplace(v, std::nullopt);
    for (const auto& [name, value] : env) base.insert_or_assign(name, value);
    return testing::run_environment(dir_.path(), base);
  }
  // The proxy's port of this test's runs (give_proxy_test_ports put it in settings.json).
  uint16_t proxy_port() const {
    return static_cast<uint16_t>(nlohmann::json::parse(read_text(root() / "settings.json")).value("proxyPort", 0));
  }

  testing::ProcessResult run(const std::string& input,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    return testing::run_ipc_script(kQuarvo, input, environment(env));
  }

  // A stand-in program that records its name, working folder, arguments and a few variables in
  // records/<name>, then exits. It needs nothing from PATH.
  void stand_in(const std::filesystem::path& where) {
    write_text(where,
               "#!/bin/sh\n"
               "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
               "  echo \"QUARVO_ENV=$QUARVO_ENV\"; echo \"QUARVO_DOMAIN=$QUARVO_DOMAIN\"; echo \"APP=$APP\"; }"
               " > \"$QUARVO_TEST_RECORDS/${0##*/}.tmp\"\n"
               "/bin/mv \"$QUARVO_TEST_RECORDS/${0##*/}.tmp\" \"$QUARVO_TEST_RECORDS/${0##*/}\"\n");
    std::filesystem::permissions(where, std::filesystem::perms::owner_all);
  }

  // What a stand-in recorded (it runs detached: wait for it); a stand-in that never ran fails the
  // test and records nothing.
  std::vector<std::string> recorded(const std::string& name) {
    const auto file = records() / name;
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(file)) ADD_FAILURE() << "the stand-in " << name << " never ran";
    return lines(read_text(file));
  }
  // The arguments it was given, in order.
  std::vector<std::string> recorded_args(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : recorded(name)) {
      if (line.starts_with("arg=")) out.push_back(line.substr(4));
    }
    return out;
  }

  void write_environment() {
    write_text(root() / "environments.json",
               R"([{"id":"env-1","name":"Shop","slug":"shop","path":)" + json_string(project().string()) +
                   R"(,"domain":"shop.localhost","envVars":{"APP":"shop app"},"services":[],"createdAt":"t"}])");
  }
  static std::string json_string(const std::string& s) { return "\"" + s + "\""; }

  TempDir dir_;
};

TEST_F(Headless, AnswersEventsAndTheArgumentErrorText) {
  const auto r = run(
      "{\"id\":1,\"cmd\":\"envs_get\",\"args\":{}}\n"
      "{\"id\":\"two\",\"cmd\":\"Envs_list\",\"args\":{}}\n"
      "\n"
      "not json\n"
      "{\"id\":3,\"cmd\":\"envs_list\"}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{
                R"({"id":1,"err":"invalid args `envId` for command `envs_get`: command envs_get missing required key envId"})",
                R"({"id":"two","err":"Command Envs_list not found"})",
                R"({"id":null,"err":"A request must be one JSON object: )" +
                    json::parse("not json").error() + "\"}",
                R"({"id":3,"ok":[]})",
            }));
  EXPECT_TRUE(std::filesystem::is_directory(root()));
}

// A script that keeps its input open until it has its answers gets every one of them, a task
// command's included.
TEST_F(Headless, AScriptGetsItsAnswersBeforeItEndsTheInput) {
  const std::string moved = std::to_string(testing::free_port());
  const auto r = run(R"({"id":7,"cmd":"system_set_settings","args":{"patch":{"proxyPort":)" + moved + "}}}");
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"id":7,"ok":{"proxyPort":)" + moved + ",")) << r.out;
  EXPECT_NE(read_text(root() / "settings.json").find("\"proxyPort\": " + moved), std::string::npos);
}

// The end of the input is a quit: a command still running (an update check waiting on a server
// that doesn't answer) is stopped and answered, and the program ends with 0.
TEST_F(Headless, TheEndOfTheInputIsAQuit) {
  quarvo::testing::FixtureServer server;
  server.serve("/latest.json", quarvo::testing::Reply().with_body("{}").with_stall(20s));
  const auto r = testing::run_process(
      kQuarvo, {"--ipc-stdio"}, R"({"id":1,"cmd":"system_check_update"})" "\n",
      environment({{"QUARVO_ENDPOINT_UPDATES", server.base()}, {"QUARVO_ENDPOINT_GITHUBAPI", server.base()}}),
      std::chrono::seconds(15));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              R"({"id":1,"err":"Quarvo is quitting: system_check_update was stopped before it finished."})"}));
}

// A data root that can't be made (here a file stands where its parent should be) ends the start
// before anything runs: one sentence that names the folder and the system's reason, and 101, the
// status of every start that can't be set up.
TEST_F(Headless, ADataRootThatCantBeMadeEndsWithASentenceThatNamesIt) {
  write_text(dir_ / "file", "x");
  const auto r = run("{\"id\":1,\"cmd\":\"envs_list\"}\n", {{"XDG_DATA_HOME", (dir_ / "file").string()}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "Quarvo can't start because it can't write to its data folder " + (dir_ / "file" / "quarvo").string() +
                       ": Not a directory (os error 20).\n");
  EXPECT_EQ(r.out, "");
}

// A data root of the user's own that they made read-only, with the lock file of an earlier run
// still in it (a file the user may still write): the start finds out there, before anything else,
// that no new file can be made in the folder, ends with 1 and one sentence that says so, and
// leaves every file as it was. Run as the user (root may write anywhere).
TEST_F(Headless, AReadOnlyDataRootWithAnEarlierRunsLockFileEndsTheStartBeforeAnythingIsWritten) {
  const auto env = environment();
  const testing::OwnRightsRun as_user(kQuarvo, dir_.path());
  if (as_user.skip()) GTEST_SKIP() << *as_user.skip();
  const auto earlier = testing::run_ipc_script(as_user.program(), "{\"id\":1,\"cmd\":\"envs_list\"}\n", env);
  ASSERT_EQ(earlier.exit_code, 0) << earlier.err;
  ASSERT_TRUE(std::filesystem::is_regular_file(root() / "quarvo.lock"));
  // Every file and folder of the data root, with each file's text and each one's mode.
  const auto snapshot = [&] {
    std::map<std::string, std::string> seen;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      seen[e.path().lexically_relative(root()).string()] =
          std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? read_text(e.path()) : "");
    }
    return seen;
  };
  std::filesystem::permissions(root(), std::filesystem::perms(0555));
  const auto before = snapshot();
  const auto r = testing::run_ipc_script(as_user.program(), "{\"id\":1,\"cmd\":\"envs_create\",\"args\":{\"input\":"
                                         "{\"name\":\"Site\",\"template\":\"static\",\"services\":[]}}}\n", env);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "Quarvo can't start because it can't write to its data folder " + root().string() +
                       ": Permission denied (os error 13).\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(), before);
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  std::filesystem::permissions(root(), std::filesystem::perms(0700));
}

// Every file of the program lies in the data root (the environments' variables among them): it is
// the user's alone after start-up, made so or narrowed to that.
TEST_F(Headless, TheDataRootIsTheUsersAloneAfterStartUp) {
  const std::pair<const char*, std::optional<std::filesystem::perms>> cases[] = {
      {"missing", std::nullopt},
      {"0755", std::filesystem::perms(0755)},
      {"0777", std::filesystem::perms(0777)},
      {"0700", std::filesystem::perms(0700)},
  };
  for (const auto& [what, before] : cases) {
    std::filesystem::remove_all(root());
    const auto env = environment();  // the data root, with its settings
    std::optional<DefaultProxyPortsHeld> held;
    if (before) {
      std::filesystem::permissions(root(), *before);
    } else {
      // Without its settings the proxy looks for its default ports: held here, it finds none.
      std::filesystem::remove_all(root());
      held.emplace();
    }
    const auto r = testing::run_ipc_script(kQuarvo, "{\"id\":1,\"cmd\":\"envs_list\"}\n", env);
    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << what;
  }
}

// The product's own catalogue, the Windows one, byte for byte.
TEST_F(Headless, PackageCatalogueAnswer) {
  const auto r = run(R"({"id":1,"cmd":"packages_catalog","args":{}})", testing::windows_catalog());
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":" + read_text(std::filesystem::path(QUARVO_FIXTURES) / "packages" / "catalog.json") + "}\n");
}

TEST_F(Headless, OpenFolderBrowserAndDataFolder) {
  stand_in(bin() / "xdg-open");
  write_environment();
  auto r = run(R"({"id":1,"cmd":"envs_open_folder","args":{"envId":"env-1"}})");
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n") << r.err;
  EXPECT_EQ(recorded_args("xdg-open"), std::vector<std::string>{project().string()});

  std::filesystem::remove(records() / "xdg-open");
  r = run(R"({"id":1,"cmd":"envs_open_browser","args":{"envId":"env-1"}})");
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n");
  // The address on the proxy's port.
  EXPECT_EQ(recorded_args("xdg-open"),
            std::vector<std::string>{"http://shop.localhost:" + std::to_string(proxy_port()) + "/"});

  std::filesystem::remove(records() / "xdg-open");
  r = run(R"({"id":1,"cmd":"envs_open_browser","args":{"envId":"env-2"}})");
  EXPECT_EQ(r.out, "{\"id\":1,\"err\":\"Environment not found: env-2\"}\n");

  r = run(R"({"id":1,"cmd":"system_open_data_folder"})"
          "\n");
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n");
  EXPECT_EQ(recorded_args("xdg-open"), std::vector<std::string>{root().string()});
}

TEST_F(Headless, OpenTerminal) {
  write_environment();
  stand_in(bin() / "x-terminal-emulator");
  stand_in(bin() / "xterm");
  const std::string call = R"({"id":1,"cmd":"envs_open_terminal","args":{"envId":"env-1"}})";
  auto r = run(call);
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n") << r.err;
  const std::vector<std::string> record = {"cwd=" + project().string(), "QUARVO_ENV=env-1",
                                           "QUARVO_DOMAIN=shop.localhost", "APP=shop app"};
  EXPECT_EQ(recorded("x-terminal-emulator"), record);

  // Without the desktop's terminal, xterm; without either, a sentence that says no terminal
  // program is set up.
  std::filesystem::remove(bin() / "x-terminal-emulator");
  std::filesystem::remove(records() / "x-terminal-emulator");
  r = run(call);
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n");
  EXPECT_EQ(recorded("xterm"), record);
  EXPECT_FALSE(std::filesystem::exists(records() / "x-terminal-emulator"));
  std::filesystem::remove(bin() / "xterm");
  r = run(call);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"err\":\"Couldn't open a terminal: no terminal program is set up on this computer "
            "(x-terminal-emulator or xterm).\"}\n");
}

TEST_F(Headless, OpenEditorSearchOrder) {
  write_environment();
  const auto user = dir_ / "user" / "Programs" / "Microsoft VS Code";
  const auto machine = dir_ / "machine" / "Microsoft VS Code";
  const auto machine86 = dir_ / "machine86" / "Microsoft VS Code";
  const auto on_path = dir_ / "portable";  // an installation whose bin folder is on PATH
  std::filesystem::create_directories(on_path / "bin");
  write_text(on_path / "bin" / "code", "#!/bin/sh\nexit 3\n");  // never run: the binary beside it is
  std::filesystem::permissions(on_path / "bin" / "code", std::filesystem::perms::owner_all);
  for (const auto& d : {user, machine, machine86, on_path}) {
    std::filesystem::create_directories(d);
  }
  // Each installation's binary records under its own name.
  const auto install = [&](const std::filesystem::path& d, const std::string& name) {
    std::filesystem::create_directories(dir_ / "impl");
    stand_in(dir_ / "impl" / name);
    write_text(d / "code", "#!/bin/sh\nexec \"" + (dir_ / "impl" / name).string() + "\" \"$@\"\n");
    std::filesystem::permissions(d / "code", std::filesystem::perms::owner_all);
  };
  install(user, "user-code");
  install(machine, "machine-code");
  install(machine86, "machine86-code");
  install(on_path, "path-code");

  const std::string call = R"({"id":1,"cmd":"envs_open_editor","args":{"envId":"env-1"}})";
  std::map<std::string, std::optional<std::string>> env = {
      {"LOCALAPPDATA", (dir_ / "user").string()},
      {"ProgramFiles", (dir_ / "machine").string()},
      {"ProgramFiles(x86)", (dir_ / "machine86").string()},
      {"PATH", (on_path / "bin").string() + ":" + bin().string()},
  };
  struct Step {
    std::string unset;     // the variable taken away before this step
    std::string recorder;  // which installation runs
  };
  const Step steps[] = {{"", "user-code"},
                        {"LOCALAPPDATA", "machine-code"},
                        {"ProgramFiles", "machine86-code"},
                        {"ProgramFiles(x86)", "path-code"}};
  std::filesystem::create_directories(project() / "public");
  for (const auto& step : steps) {
    if (!step.unset.empty()) env[step.unset] = std::nullopt;
    auto r = run(call, env);
    EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n") << step.recorder << r.err;
    EXPECT_EQ(recorded_args(step.recorder), std::vector<std::string>{(project() / "public").string()}) << step.recorder;
  }

  // A bare `code` command on PATH, with no installation around it, runs itself; `public` as a
  // file doesn't count as the folder to open.
  std::filesystem::remove_all(on_path);
  std::filesystem::remove_all(project() / "public");
  write_text(project() / "public", "not a folder");
  stand_in(bin() / "code");
  env["PATH"] = bin().string();
  auto r = run(call, env);
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":null}\n");
  EXPECT_EQ(recorded_args("code"), std::vector<std::string>{project().string()});

  std::filesystem::remove(bin() / "code");
  r = run(call, env);
  EXPECT_EQ(r.out,
            "{\"id\":1,\"err\":\"VS Code not found. Install it, or add the `code` command to PATH.\"}\n");
}

// SIGTERM, SIGINT and SIGHUP quit as the tray's Quit does: the task in flight (an update check
// waiting on a server that doesn't answer) is stopped and answered, and the program ends with 0
// by itself while its input stays open.
TEST_F(Headless, QuitSignalsStopTheTasksInFlightAndEndWith0) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    quarvo::testing::FixtureServer server;
    server.serve("/latest.json", quarvo::testing::Reply().with_body("{}").with_stall(20s));
    const auto r = testing::run_process(
        kQuarvo, {"--ipc-stdio"}, R"({"id":1,"cmd":"system_check_update"})" "\n",
        environment({{"QUARVO_ENDPOINT_UPDATES", server.base()}, {"QUARVO_ENDPOINT_GITHUBAPI", server.base()}}),
        std::chrono::seconds(15), /*keep_input_open=*/true, [&](int pid) {
          for (int i = 0; i < 1000 && server.count("/latest.json") == 0; ++i) std::this_thread::sleep_for(10ms);
          ::kill(pid, sig);
        });
    EXPECT_EQ(r.exit_code, 0) << sig << ": " << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                R"({"id":1,"err":"Quarvo is quitting: system_check_update was stopped before it finished."})"}))
        << sig;
  }
}

}  // namespace
}  // namespace quarvo
