#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/services.hpp"
#include "app/startup.hpp"
#include "core/data_root.hpp"
#include "core/proxy_control.hpp"
#include "fake_proxy.hpp"
#include "fake_shell.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "records/env_file.hpp"
#include "test_support.hpp"

namespace quarvo::app {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::write_text;

// One log for every fake part, so that the order across them shows.
class Log {
 public:
  void add(std::string entry) {
    // A death test reads what its child did from standard error.
    if (echo) std::fprintf(stderr, "log: %s\n", entry.c_str());
    std::lock_guard lock(lock_);
    entries_.push_back(std::move(entry));
  }
  bool echo = false;
  std::vector<std::string> entries() const {
    std::lock_guard lock(lock_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(lock_);
    entries_.clear();
  }
  // Waits until `n` entries are there (or 5 s passed).
  std::vector<std::string> wait_for(size_t n) const {
    for (int i = 0; i < 500 && entries().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return entries();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

class FakeSupervisor : public Supervisor {
 public:
  explicit FakeSupervisor(Log& log) : log_(log) {}
  runtime::Task<Status> start_all_services(std::string id) override {
    log_.add("start " + id);
    if (id == failing) co_return fail("Service not found");
    co_return Status{};
  }
  runtime::Task<Status> stop_all_services(std::string id) override {
    log_.add("stop " + id);
    co_return Status{};
  }
  void stop_all_processes() override { log_.add("stop all processes"); }
  runtime::Task<void> stop_all_processes_cleanly() override {
    log_.add("stop cleanly");
    co_return;
  }
  std::string failing;

 private:
  Log& log_;
};

class FakeTools : public SharedTools {
 public:
  explicit FakeTools(Log& log) : log_(log) {}
  void refresh_phpmyadmin_config() override { log_.add("refresh phpmyadmin"); }
  runtime::Task<void> start_mailpit_logged() override {
    log_.add("start mailpit");
    co_return;
  }
  void stop_phpmyadmin() override { log_.add("stop phpmyadmin"); }
  void stop_mailpit() override { log_.add("stop mailpit"); }

 private:
  Log& log_;
};

class FakeTerminals : public Terminals {
 public:
  explicit FakeTerminals(Log& log) : log_(log) {}
  void close_all_sessions() override { log_.add("close terminals"); }

 private:
  Log& log_;
};

class AppTest : public quarvo::testing::DataRootTest {
 protected:
  AppTest() {
    install_services(&supervisor_, &tools_, &terminals_);
    core::set_proxy_control(&proxy_);
    shell_.data_dir = dir_.path() / "appdata";
    set_running_tasks(runtime::TaskGroup::create());
    set_quit_wait_limit(5s);
  }
  ~AppTest() override {
    // No task of the test outlives it (they read the test's data root).
    EXPECT_TRUE(idle());
    install_services(nullptr, nullptr, nullptr);
    core::set_proxy_control(nullptr);
  }

  // Waits until no task of the program runs.
  static bool idle() {
    auto f = runtime::spawn_future(running_tasks()->wait_idle(5s));
    return f.wait_for(10s) == std::future_status::ready && f.get();
  }

  bool exited() const {
    const auto calls = shell_.calls();
    return std::find(calls.begin(), calls.end(), "exit 0") != calls.end();
  }

  void write_envs(std::initializer_list<std::string_view> ids) {
    std::string text = "[";
    for (auto id : ids) {
      if (text.size() > 1) text += ",";
      text += R"({"id":")" + std::string(id) +
              R"(","name":"n","slug":"s","path":"/p","domain":"s.localhost","services":[],"createdAt":"t"})";
    }
    write_text(root() / "environments.json", text + "]");
  }

  Log log_;
  FakeSupervisor supervisor_{log_};
  FakeTools tools_{log_};
  FakeTerminals terminals_{log_};
  quarvo::testing::FakeProxy proxy_;
  quarvo::testing::FakeShell shell_;
};

TEST_F(AppTest, SetupFixesTheDataRootPublishesTheHandleAndBuildsTheTray) {
  core::testing::reset_data_root();
  ASSERT_TRUE(setup_app(shell_));
  EXPECT_EQ(core::data_root(), dir_.path() / "appdata" / "quarvo");
  EXPECT_TRUE(std::filesystem::is_directory(core::data_root()));
  EXPECT_EQ(core::app_handle(), &shell_);
  core::emit("ev:envsChanged", "null");
  EXPECT_EQ(shell_.events().size(), 1u);

  const auto tray = shell_.tray().value();
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Quarvo");
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_EQ(tray.menu.size(), 4u);
  const std::pair<std::string, std::string> items[] = {
      {"show", "Show Quarvo"}, {"start_all", "Start all"}, {"stop_all", "Stop all"}, {"quit", "Quit"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tray.menu[i].id, items[i].first);
    EXPECT_EQ(tray.menu[i].text, items[i].second);
  }
  // The start-up task runs on its own.
  EXPECT_EQ(log_.wait_for(2), (std::vector<std::string>{"refresh phpmyadmin", "start mailpit"}));
  EXPECT_EQ(proxy_.calls(), (std::vector<std::string>{"http 8080"}));
}

TEST_F(AppTest, SetupFailures) {
  core::testing::reset_data_root();
  write_text(dir_ / "plain-file", "x");
  shell_.data_dir = dir_ / "plain-file";
  auto r = setup_app(shell_);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(core::data_root(), std::filesystem::path());  // left unset

  shell_.data_dir = fail("no roaming folder");
  EXPECT_EQ(setup_app(shell_).error(), "no roaming folder");

  shell_.data_dir = dir_.path() / "appdata";
  shell_.tray_result = fail("no tray for you");
  EXPECT_EQ(setup_app(shell_).error(), "no tray for you");
}

TEST_F(AppTest, StartupSteps) {
  struct Case {
    std::string settings;
    bool with_envs;
    std::vector<std::string> proxy;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"{}", true, {"http 8080"}, {"refresh phpmyadmin", "start mailpit"}},
      {R"({"httpsEnabled":true,"proxyPort":9000,"httpsPort":9443})", false,
       {"http 9000", "https 9443"}, {"refresh phpmyadmin", "start mailpit"}},
      // The second environment fails; the third is still started, in file order.
      {R"({"autoStartEnvs":true})", true, {"http 8080"},
       {"refresh phpmyadmin", "start mailpit", "start a", "start b", "start c"}},
      // No environments file: nothing to start.
      {R"({"autoStartEnvs":true})", false, {"http 8080"}, {"refresh phpmyadmin", "start mailpit"}},
  };
  supervisor_.failing = "b";
  for (const auto& c : cases) {
    write_text(root() / "settings.json", c.settings);
    std::filesystem::remove(root() / "environments.json");
    if (c.with_envs) write_envs({"a", "b", "c"});
    log_.clear();
    proxy_.clear();
    runtime::spawn_future(run_startup()).get();
    EXPECT_EQ(proxy_.calls(), c.proxy) << c.settings;
    EXPECT_EQ(log_.entries(), c.log) << c.settings;
  }
}

TEST_F(AppTest, StartupWithNothingInstalledBehind) {
  install_services(nullptr, nullptr, nullptr);
  core::set_proxy_control(nullptr);
  write_text(root() / "settings.json", R"({"autoStartEnvs":true,"httpsEnabled":true})");
  write_envs({"a"});
  runtime::spawn_future(run_startup()).get();  // finishes, does nothing
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(AppTest, CloseRequest) {
  struct Case {
    std::string settings;
    bool tray_host;
    bool vetoed;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"{}", true, true, {"hide main"}},
      {"{}", false, true, {"minimize main"}},  // no tray to come back from: minimised instead
      {R"({"minimizeToTray":false})", true, false, {}},
  };
  for (const auto& c : cases) {
    write_text(root() / "settings.json", c.settings);
    shell_.tray_host = c.tray_host;
    shell_.clear_calls();
    shell::WindowEvent close{"main", shell::WindowEventKind::CloseRequested};
    on_window_event(shell_, close);
    EXPECT_EQ(close.close_vetoed, c.vetoed) << c.settings;
    EXPECT_EQ(shell_.calls(), c.calls) << c.settings;
  }
  shell_.clear_calls();
  shell::WindowEvent other{"main", shell::WindowEventKind::Other};
  on_window_event(shell_, other);
  EXPECT_FALSE(other.close_vetoed);
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(AppTest, TrayIcon) {
  const std::vector<std::string> show = {"unminimize main", "show main", "focus main"};
  const std::pair<shell::TrayClick, bool> clicks[] = {
      {shell::TrayClick::LeftUp, true},       {shell::TrayClick::LeftDown, false},
      {shell::TrayClick::RightUp, false},     {shell::TrayClick::RightDown, false},
      {shell::TrayClick::DoubleClick, false}, {shell::TrayClick::Enter, false},
      {shell::TrayClick::Move, false},        {shell::TrayClick::Leave, false},
  };
  for (const auto& [click, shows] : clicks) {
    shell_.clear_calls();
    on_tray_icon_event(shell_, click);
    EXPECT_EQ(shell_.calls(), shows ? show : std::vector<std::string>{}) << static_cast<int>(click);
  }
  // Every request is sent even when one fails.
  shell_.clear_calls();
  shell_.window_result = fail("busy");
  on_tray_menu_event(shell_, "show");
  EXPECT_EQ(shell_.calls(), show);
  shell_.clear_calls();
  shell_.window_exists = false;
  on_tray_menu_event(shell_, "show");
  EXPECT_TRUE(shell_.calls().empty());
}

TEST_F(AppTest, TrayStartAndStopAll) {
  supervisor_.failing = "b";
  write_envs({"a", "b", "c"});
  on_tray_menu_event(shell_, "start_all");
  ASSERT_TRUE(idle());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"start a", "start b", "start c"}));
  log_.clear();
  on_tray_menu_event(shell_, "stop_all");
  ASSERT_TRUE(idle());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"stop a", "stop b", "stop c"}));
  log_.clear();
  std::filesystem::remove(root() / "environments.json");
  on_tray_menu_event(shell_, "start_all");
  on_tray_menu_event(shell_, "something else");
  ASSERT_TRUE(idle());
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(AppTest, QuitStopsEverythingThenExits) {
  on_tray_menu_event(shell_, "quit");
  ASSERT_TRUE(shell_.drain_until([&] { return exited(); }));
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"stop cleanly", "stop all processes", "stop phpmyadmin", "stop mailpit"}));
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"exit 0"}));
  // Quitting again, or the tray's menu afterwards, does nothing more.
  on_tray_menu_event(shell_, "quit");
  on_tray_menu_event(shell_, "start_all");
  shell_.drain();
  EXPECT_EQ(log_.entries().size(), 4u);
  EXPECT_EQ(shell_.calls().size(), 1u);
}

// Tasks in flight when the quit comes: they are stopped and awaited, and at once, beside that
// wait, the services are asked to stop cleanly; nothing is killed and the program doesn't exit
// before the tasks have ended, and what they started meanwhile gets the clean stop too; nothing
// new starts meanwhile.
TEST_F(AppTest, QuitStopsTheRunningTasksAndWaitsForThem) {
  auto tasks = running_tasks();
  ASSERT_TRUE(tasks->start(
      [](Log& log) -> runtime::Task<void> {
        try {
          co_await runtime::sleep_for(1h);
        } catch (...) {
          log.add("sleeper stopped");
          throw;
        }
      }(log_),
      "sleeper"));
  ASSERT_TRUE(tasks->start(
      [](Log& log) -> runtime::Task<void> {
        // Blocking work isn't cut short: the quit waits for it.
        auto job = [] { std::this_thread::sleep_for(200ms); };
        co_await runtime::run_blocking(std::move(job));
        log.add("blocking job done");
      }(log_),
      "blocking"));
  on_tray_menu_event(shell_, "quit");
  EXPECT_FALSE(tasks->start(runtime::sleep_for(1ms), "late"));
  on_tray_menu_event(shell_, "start_all");
  ASSERT_TRUE(shell_.drain_until([&] { return exited(); }));
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 7u) << ::testing::PrintToString(entries);
  // The clean stop doesn't wait for the blocking job.
  EXPECT_EQ(entries[2], "blocking job done") << ::testing::PrintToString(entries);
  std::sort(entries.begin(), entries.begin() + 2);
  EXPECT_EQ(entries, (std::vector<std::string>{"sleeper stopped", "stop cleanly", "blocking job done", "stop cleanly",
                                               "stop all processes", "stop phpmyadmin", "stop mailpit"}));
}

// The wait has a limit: a task that won't end doesn't keep the program from quitting.
TEST_F(AppTest, QuitWaitsForRunningTasksOnlyUpToItsLimit) {
  set_quit_wait_limit(50ms);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto job = [done] {
    std::this_thread::sleep_for(1s);
    done->store(true);
  };
  ASSERT_TRUE(running_tasks()->start(runtime::run_blocking(std::move(job)), "stubborn"));
  on_tray_menu_event(shell_, "quit");
  ASSERT_TRUE(shell_.drain_until([&] { return exited(); }));
  EXPECT_FALSE(done->load());
  EXPECT_EQ(log_.entries().size(), 5u);
  ASSERT_TRUE(idle());  // before the test's data root goes
}

// system_quit stops the services cleanly beside its wait for the tasks as well, and leaves the
// kill of what is left, the shared tools and the terminals to the exit events.
TEST_F(AppTest, SystemQuitWaitsForTheTasksAndLeavesTheKillsToTheExitEvents) {
  ASSERT_TRUE(running_tasks()->start(runtime::sleep_for(1h), "sleeper"));
  quit_on_command(shell_);
  ASSERT_TRUE(shell_.drain_until([&] { return exited(); }));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"stop cleanly", "stop cleanly"}));
  EXPECT_EQ(running_tasks()->running(), 0u);
}

TEST_F(AppTest, QuitEndsTheProcessWhenTheLoopCantBeReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quarvo::testing::DeathTestTempDir children_temp;
  shell_.exit_deliverable = false;
  EXPECT_EXIT(
      {
        on_tray_menu_event(shell_, "quit");
        shell_.drain_until([] { return false; });
      },
      ::testing::ExitedWithCode(0), "");
}

// The quit signals run the tray's quit sequence: the running task is stopped, the processes are
// stopped, and the program ends with 0. A second signal during the sequence ends it at once.
TEST_F(AppTest, QuitSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quarvo::testing::DeathTestTempDir children_temp;
  const auto quit_by_signal = [this](std::vector<int> signals, bool stubborn) {
    platform::init_process_management();
    log_.echo = true;
    shell_.exit_deliverable = false;  // the sequence ends the process itself
    platform::set_quit_signal_handler([this] { shell_.post_to_ui([this] { quit_sequence(shell_); }); });
    auto job = [stubborn, &log = log_] {
      if (stubborn) std::this_thread::sleep_for(5s);
      log.add("job done");
    };
    running_tasks()->start(
        [](decltype(job) job, Log& log) -> runtime::Task<void> {
          co_await runtime::run_blocking(std::move(job));
          try {
            co_await runtime::sleep_for(1h);
          } catch (...) {
            log.add("task stopped");
            throw;
          }
        }(job, log_),
        "task");
    for (int sig : signals) {
      ::kill(::getpid(), sig);
      // The next one comes while the sequence waits for the task.
      shell_.drain_until([] { return running_tasks()->closed(); });
    }
    shell_.drain_until([] { return false; }, 20s);
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The first clean stop comes at once, beside the wait for the task; the second after it.
    EXPECT_EXIT(quit_by_signal({sig}, false), ::testing::ExitedWithCode(0),
                "log: job done\n(.*\n)?log: task stopped\n(.*\n)?log: stop cleanly\nlog: stop all processes\n"
                "log: stop phpmyadmin\nlog: stop mailpit")
        << sig;
  }
  EXPECT_EXIT(quit_by_signal({SIGTERM, SIGINT}, true), ::testing::ExitedWithCode(128 + SIGINT), "");
  EXPECT_EXIT(quit_by_signal({SIGHUP, SIGHUP}, true), ::testing::ExitedWithCode(128 + SIGHUP), "");
}

// The exit request stops the running tasks and, beside the wait for them, the services.
TEST_F(AppTest, TheExitRequestStopsTheServicesBesideTheTasks) {
  ASSERT_TRUE(running_tasks()->start(
      [](Log& log) -> runtime::Task<void> {
        auto job = [] { std::this_thread::sleep_for(300ms); };
        co_await runtime::run_blocking(std::move(job));
        log.add("blocking job done");
      }(log_),
      "blocking"));
  on_run_event(shell_, {shell::RunEventKind::ExitRequested, 0});
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"stop cleanly", "blocking job done", "stop cleanly",
                                                      "stop all processes", "close terminals", "stop phpmyadmin",
                                                      "stop mailpit"}));
}

TEST_F(AppTest, RunEventsShutDownTwiceAndNeverVeto) {
  const std::vector<std::string> pass = {"stop cleanly", "stop all processes", "close terminals",
                                         "stop phpmyadmin", "stop mailpit"};
  on_run_event(shell_, {shell::RunEventKind::Ready, std::nullopt});
  on_run_event(shell_, {shell::RunEventKind::Other, std::nullopt});
  EXPECT_TRUE(log_.entries().empty());
  on_run_event(shell_, {shell::RunEventKind::ExitRequested, 0});
  EXPECT_EQ(log_.entries(), pass);
  on_run_event(shell_, {shell::RunEventKind::Exit, 0});
  EXPECT_EQ(log_.entries().size(), 2 * pass.size());
}

}  // namespace
}  // namespace quarvo::app

namespace quarvo::app {
namespace {

class Migration : public quarvo::testing::DataRootTest {
 protected:
  std::filesystem::path old_dir() const { return root() / "runtimes"; }
  std::filesystem::path new_dir() const { return root() / "packages"; }
  std::filesystem::path registry() const { return root() / "installed.json"; }

  void write_registry(const std::vector<std::string>& dirs) {
    std::string text = "[";
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (i > 0) text += ",";
      text += R"({"catalogId":"p)" + std::to_string(i) + R"(","version":"1","dir":)" +
              json::quote(dirs[i]) + R"(,"installedAt":"t"})";
    }
    write_text(registry(), text + "]");
  }
  std::vector<std::string> registry_dirs() {
    std::vector<std::string> out;
    const json::Value rows = json::parse(quarvo::testing::read_text(registry())).value();
    for (const auto& row : rows.as_array()) {
      out.push_back(row.find("dir")->as_string());
    }
    return out;
  }
  std::string migrate() {
    ::testing::internal::CaptureStderr();
    migrate_package_folder();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Migration, MovesTheOldFolderAndRewritesRowsBelowIt) {
  write_text(old_dir() / "php-8.3" / "php", "x");
  const std::string old_text = old_dir().string();
  const std::string new_text = new_dir().string();
  write_registry({old_text + "/php-8.3", old_text, "/home/user/my-node", old_text + "X/sibling",
                  old_text + "\\win-style"});
  EXPECT_EQ(migrate(), "");
  EXPECT_FALSE(std::filesystem::exists(old_dir()));
  EXPECT_TRUE(std::filesystem::exists(new_dir() / "php-8.3" / "php"));
  EXPECT_EQ(registry_dirs(),
            (std::vector<std::string>{new_text + "/php-8.3", new_text, "/home/user/my-node",
                                      old_text + "X/sibling", new_text + "\\win-style"}));
}

TEST_F(Migration, AnEmptyRegistryIsStillWritten) {
  std::filesystem::create_directories(old_dir());
  EXPECT_EQ(migrate(), "");
  EXPECT_EQ(quarvo::testing::read_text(registry()), "[]");
}

TEST_F(Migration, NothingHappensUnlessOnlyTheOldFolderExists) {
  // Both folders there; the old one a file; neither there.
  std::filesystem::create_directories(old_dir());
  std::filesystem::create_directories(new_dir());
  write_registry({old_dir().string() + "/a"});
  const std::string before = quarvo::testing::read_text(registry());
  EXPECT_EQ(migrate(), "");
  EXPECT_TRUE(std::filesystem::exists(old_dir()));
  EXPECT_EQ(quarvo::testing::read_text(registry()), before);

  std::filesystem::remove_all(old_dir());
  std::filesystem::remove_all(new_dir());
  write_text(old_dir(), "a file");
  EXPECT_EQ(migrate(), "");
  EXPECT_FALSE(std::filesystem::exists(new_dir()));
  EXPECT_EQ(quarvo::testing::read_text(registry()), before);
}

TEST_F(Migration, AnUnreadableRegistryIsLeftAsItIs) {
  std::filesystem::create_directories(old_dir());
  write_text(registry(), "[{\"catalogId\":");
  const std::string said = migrate();
  EXPECT_TRUE(said.starts_with("Quarvo: Couldn't read installed.json (")) << said;
  EXPECT_TRUE(said.ends_with("); nothing was changed.\n")) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
  EXPECT_EQ(quarvo::testing::read_text(registry()), "[{\"catalogId\":");
  EXPECT_TRUE(std::filesystem::exists(new_dir()));  // the folder itself did move
}

}  // namespace
}  // namespace quarvo::app
