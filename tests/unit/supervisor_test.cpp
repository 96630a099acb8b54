// Starting, watching and stopping services in-process, with the stand-in program as the service
// and shortened time limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "package_folders.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "process/crash_record.hpp"
#include "process/inspect.hpp"
#include "process/launch_plan.hpp"
#include "process/runtime_record.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "process/timings.hpp"
#include "process/web_launchers.hpp"
#include "process/workers.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "test_support.hpp"

namespace quarvo::process {
namespace {

using quarvo::testing::free_port;
using namespace std::chrono_literals;
using records::ServiceConfig;
using records::ServiceKind;
using quarvo::testing::eventually;
using quarvo::testing::process_gone;
using quarvo::testing::read_pids;

const std::string kStandIn = QUARVO_STAND_IN;

// Records events and can be emptied; it outlives every test (background tasks may still emit).
// A test may hold up the raise of one log line: the thread raising it runs the test's step first.
class EventLog : public core::AppHandle {
 public:
  void emit_to_all(std::string_view event, const std::string& payload) override {
    auto parsed = nlohmann::json::parse(payload);
    std::function<void()> step;
    {
      std::lock_guard lock(lock_);
      if (event == "ev:serviceLog" && step_ && parsed["text"] == step_line_) step.swap(step_);
    }
    if (step) step();
    std::lock_guard lock(lock_);
    events_.emplace_back(std::string(event), std::move(parsed));
  }
  void clear() {
    std::lock_guard lock(lock_);
    events_.clear();
    step_ = nullptr;
  }
  // Runs `step` once, on the thread that raises the log line `text`, before that raise returns.
  void when_logged(std::string text, std::function<void()> step) {
    std::lock_guard lock(lock_);
    step_line_ = std::move(text);
    step_ = std::move(step);
  }
  std::vector<std::pair<std::string, nlohmann::json>> all() const {
    std::lock_guard lock(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::string step_line_;
  std::function<void()> step_;
};

EventLog& event_log() {
  static EventLog* log = new EventLog();
  return *log;
}

class SupervisorTest : public quarvo::testing::DataRootTest {
 protected:
  SupervisorTest() {
    testing::reset_supervisor();
    event_log().clear();
    core::set_app_handle(&event_log());
    Timings t;
    t.stop_limit = 3000ms;
    t.escalation = 300ms;
    t.forced_wait = 1000ms;
    t.probe_deadline = 1000ms;
    t.connect_limit = 200ms;
    t.sweep_pause = 50ms;
    t.portless_pause = 100ms;
    set_timings(t);
    std::filesystem::create_directories(project());
  }
  ~SupervisorTest() override {
    core::testing::reset_app_handle();
    stop_all_processes();
    // The record's writes run on the blocking pool: one still going, or still to come, would make
    // the data root again once the folder is gone. This one waits for a write in progress and
    // leaves nothing for a later one to write.
    (void)save_crash_record_blocking();
    testing::set_plan_gate(nullptr);
    set_timings(Timings{});
    testing::reset_supervisor();
  }

  std::filesystem::path project() const { return dir_ / "project"; }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  static ServiceConfig custom(std::string id, std::vector<std::string> args, std::optional<uint16_t> port = {}) {
    ServiceConfig s;
    s.id = id;
    s.env_id = "env-1";
    s.kind = ServiceKind::Custom;
    s.name = id;
    s.port = port;
    s.command = kStandIn;
    s.args = std::move(args);
    return s;
  }

  void write_env(std::vector<ServiceConfig> services) {
    records::Environment env;
    env.id = "env-1";
    env.name = "Shop";
    env.slug = "shop";
    env.path = project().string();
    env.domain = "shop.localhost";
    env.services = std::move(services);
    env.created_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(records::write_envs_json(records::envs_path(), {env}));
  }

  static Status start(const std::string& id) { return runtime::spawn_future(start_service("env-1", id)).get(); }
  static void stop(const std::string& id) { ASSERT_TRUE(runtime::spawn_future(stop_service("env-1", id)).get()); }
  static void force_stop(const std::string& id) {
    ASSERT_TRUE(runtime::spawn_future(force_stop_service("env-1", id)).get());
  }

  static std::optional<ServiceState> state(const std::string& id) {
    auto s = service_status(id);
    if (!s) return std::nullopt;
    return s->status;
  }
  // The stored status, and its event, which is raised a moment later (once the lock is let go).
  static bool reaches(const std::string& id, ServiceState want, std::chrono::milliseconds limit = 5000ms) {
    const std::string name(service_state_name(want));
    return eventually(
        [&] {
          if (state(id) != want) return false;
          const auto last = last_status(id);
          return last.is_null() || last["status"] == name;
        },
        limit);
  }

  // The statuses and log lines of one service, as the events told them.
  static std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, p] : event_log().all()) {
      if (name == "ev:serviceStatus" && p["serviceId"] == id) out.push_back(p["status"]);
    }
    return out;
  }
  static std::vector<std::string> logs(const std::string& id, const std::string& stream = "") {
    std::vector<std::string> out;
    for (const auto& line : recent_logs(id, std::nullopt)) {
      if (stream.empty() || line.stream == stream) out.push_back(line.text);
    }
    return out;
  }
  static bool logged(const std::string& id, const std::string& text) {
    const auto all = logs(id);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  static bool no_runtimes() {
    std::lock_guard lock(SUPERVISOR.lock);
    return SUPERVISOR.runtimes.empty();
  }
  // A runtime for `plan` registered as service "w" with the status `shown`, and its first worker
  // spawned straight through the runtime record.
  std::shared_ptr<ServiceRuntime> register_plan(const LaunchPlan& plan, bool ready, ServiceState shown) {
    auto runtime = std::make_shared<ServiceRuntime>(plan);
    runtime->ready.store(ready);
    {
      std::lock_guard lock(SUPERVISOR.lock);
      SUPERVISOR.runtimes["w"] = runtime;
    }
    emit_service_status("w", "env-1", shown);
    EXPECT_EQ(spawn_worker(runtime, 0, "w", "env-1").kind, SpawnOutcome::Spawned);
    return runtime;
  }

  static nlohmann::json last_status(const std::string& id) {
    nlohmann::json out;
    for (const auto& [name, p] : event_log().all()) {
      if (name == "ev:serviceStatus" && p["serviceId"] == id) out = p;
    }
    return out;
  }
};

TEST_F(SupervisorTest, AServiceStartsAndRunsWithoutPorts) {
  write_env({custom("w", {"--hang"})});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"starting", "starting", "running"}));
  EXPECT_EQ(logs("w"), (std::vector<std::string>{"Starting w...", "$ " + kStandIn + " --hang", "Running"}));
  const auto running = last_status("w");
  EXPECT_TRUE(running.contains("pid"));
  EXPECT_TRUE(running.contains("startedAt"));
  EXPECT_FALSE(process_gone(running["pid"]));

  // A second start of a running service does nothing.
  event_log().clear();
  ASSERT_TRUE(start("w"));
  EXPECT_TRUE(event_log().all().empty());
  EXPECT_EQ(runtime::spawn_future(start_service("env-1", "nope")).get(), fail("Service not found"));
  EXPECT_EQ(runtime::spawn_future(start_service("env-2", "w")).get(), fail("Service not found"));
}

TEST_F(SupervisorTest, OutputBecomesLogLines) {
  const std::string long_line(100000, 'x');
  write_env({custom("w", {"--out", "one\\r\\ntwo\\r\\r\\n", "--err", "err line\\n", "--out",
                          "mid\\rdle\\n\\xffbad\\n\\n", "--out", long_line + "\\n", "--out", "last"})});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Stopped));
  // The readers go on after the exit watch has reported: wait for the last line.
  ASSERT_TRUE(eventually([] { return !logs("w", "stdout").empty() && logs("w", "stdout").back() == "last"; }));
  ASSERT_TRUE(eventually([] { return logs("w", "stderr").size() == 1; }));
  const std::vector<std::string> want = {"one", "two", "mid\rdle", "\xef\xbf\xbd" "bad", "",
                                         std::string(65536, 'x'), std::string(100000 - 65536, 'x'), "last"};
  EXPECT_EQ(logs("w", "stdout"), want);
  EXPECT_EQ(logs("w", "stderr"), (std::vector<std::string>{"err line"}));
  EXPECT_EQ(logs("w", "system").back(), "Exited (code 0)");
}

// The worker ends just as readiness reports "Running": its exit watch takes the runtime out and
// stores "stopped" while readiness is between its test and its report. "Running" never comes
// after the end, neither stored nor raised.
TEST_F(SupervisorTest, AnExitAsReadinessReportsLeavesTheServiceStopped) {
  // It says "up" once it answers SIGTERM with "bye" and a clean exit.
  write_env({custom("w", {"--on-term", "bye", "--out", "up\\n", "--hang"})});
  // The step's outcome: 0 until it has run, then 1 when the service ended meanwhile (2: it didn't,
  // 3: the worker never was up). Readiness
  // holds the runtime until it is done: once nothing does, whatever it was going to store is in.
  std::atomic<int> step = 0;
  std::weak_ptr<ServiceRuntime> runtime;
  event_log().when_logged("Running", [&step, &runtime] {
    {
      std::lock_guard lock(SUPERVISOR.lock);
      const auto it = SUPERVISOR.runtimes.find("w");
      if (it != SUPERVISOR.runtimes.end()) runtime = it->second;
    }
    const auto status = service_status("w");
    if (!eventually([] { return logged("w", "up"); }) || !status || !status->pid) {
      step = 3;
      return;
    }
    ::kill(static_cast<pid_t>(*status->pid), SIGTERM);
    step = eventually([] { return state("w") == ServiceState::Stopped; }) ? 1 : 2;
  });
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(eventually([&step] { return step != 0; }, 30s));
  EXPECT_EQ(step, 1);
  ASSERT_TRUE(eventually([&runtime] { return runtime.expired(); }));
  EXPECT_EQ(state("w"), ServiceState::Stopped);
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"starting", "starting", "stopped"}));
  EXPECT_EQ(logs("w", "system"),
            (std::vector<std::string>{"Starting w...", "$ " + kStandIn + " --on-term bye --out 'up\\n' --hang",
                                      "Running", "Exited (code 0)"}));
  EXPECT_EQ(logs("w", "stdout"), (std::vector<std::string>{"up", "bye"}));
  EXPECT_TRUE(no_runtimes());
}

TEST(WorkerPrefix, WorkersAreCountedFromOneAsTheProcessTableShowsThem) {
  EXPECT_EQ(worker_prefix(1, 0), "");
  EXPECT_EQ(worker_prefix(4, 0), "[worker 1] ");
  EXPECT_EQ(worker_prefix(4, 3), "[worker 4] ");
}

TEST_F(SupervisorTest, LongLinesAreCutAtACharacterBoundary) {
  LineSplitter splitter(8);
  std::vector<std::string> lines;
  splitter.feed("abcdefg\xc3\xa9h", lines);  // "é" would straddle the cut at 8 bytes
  splitter.feed("ij\nk", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcdefg", "\xc3\xa9hij"}));
  EXPECT_EQ(splitter.finish(), "k");
  EXPECT_EQ(splitter.finish(), std::nullopt);
  EXPECT_EQ(log_text("a\r\n\r"), "a");
}

TEST_F(SupervisorTest, HowAWorkerEndedIsItsLastLine) {
  struct Case {
    std::vector<std::string> args;
    ServiceState end;
    std::string line;
  };
  const Case cases[] = {
      {{"--exit", "0"}, ServiceState::Stopped, "Exited (code 0)"},
      {{"--exit", "3"}, ServiceState::Error, "Exited with code 3"},
      {{"--crash"}, ServiceState::Error, "Process killed by signal 11"},
  };
  for (const auto& c : cases) {
    testing::reset_supervisor();
    event_log().clear();
    write_env({custom("w", c.args)});
    ASSERT_TRUE(start("w"));
    ASSERT_TRUE(reaches("w", c.end)) << c.line;
    EXPECT_EQ(logs("w").back(), c.line);
    const auto status = last_status("w");
    if (c.end == ServiceState::Error) {
      EXPECT_EQ(status["error"], c.line);
    }
    EXPECT_FALSE(status.contains("pid"));
    EXPECT_TRUE(eventually(no_runtimes));
  }
}

TEST_F(SupervisorTest, PlansThatCantBeBuiltAndWorkersThatCantStartFailTheStart) {
  // A package whose executable can't be run.
  quarvo::testing::write_text(file("python"), "not a program");
  quarvo::testing::register_package(root(), "python-3.12", {{"python", file("python")}});
  // A port of the test's own: the start reaches the spawn whatever else runs here.
  auto broken = custom("py", {}, free_port());
  broken.kind = ServiceKind::Python;
  broken.catalog_id = "python-3.12";
  broken.command.reset();
  auto nothing = custom("none", {});
  nothing.command.reset();
  write_env({broken, nothing});

  ASSERT_TRUE(start("py"));
  ASSERT_TRUE(reaches("py", ServiceState::Error));
  const std::string spawn_error = "Failed to spawn: " + (root() / "packages" / "python-3.12" / "python").string() +
                                  ": Permission denied (os error 13)";
  EXPECT_EQ(logs("py").back(), spawn_error);
  EXPECT_EQ(last_status("py")["error"], spawn_error);

  ASSERT_TRUE(start("none"));
  ASSERT_TRUE(reaches("none", ServiceState::Error));
  EXPECT_EQ(logs("none"), (std::vector<std::string>{"Starting none...", "No command configured for this service"}));
  EXPECT_EQ(statuses("none"), (std::vector<std::string>{"starting", "error"}));
  EXPECT_TRUE(no_runtimes());
}

TEST_F(SupervisorTest, TwoStartsAtOnceStartOneWorker) {
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"})});
  std::vector<std::future<Status>> starts;
  for (int i = 0; i < 6; ++i) starts.push_back(runtime::spawn_future(start_service("env-1", "w")));
  for (auto& s : starts) EXPECT_TRUE(s.get());
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  EXPECT_TRUE(eventually([&] { return !read_pids(file("pids")).empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_pids(file("pids")).size(), 1u);
  const auto all = logs("w");
  EXPECT_EQ(std::count(all.begin(), all.end(), "Starting w..."), 1);
}

TEST_F(SupervisorTest, AStopWhileThePlanIsBuiltIsNotLost) {
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"})});
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  testing::set_plan_gate([&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto started = runtime::spawn_future(start_service("env-1", "w"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  stop("w");
  EXPECT_EQ(state("w"), ServiceState::Stopped);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(started.get());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state("w"), ServiceState::Stopped);
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"starting", "stopped"}));
  // No command line of a process that never ran.
  EXPECT_EQ(logs("w"), (std::vector<std::string>{"Starting w..."}));
  EXPECT_TRUE(read_pids(file("pids")).empty());
  EXPECT_TRUE(no_runtimes());
}

TEST_F(SupervisorTest, AStartAfterAStopDuringThePlanGoesOn) {
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"})});
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  testing::set_plan_gate([&] {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto first = runtime::spawn_future(start_service("env-1", "w"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered == 1; }));
  }
  stop("w");
  // The plan being built is used after all: no second one.
  ASSERT_TRUE(start("w"));
  EXPECT_EQ(state("w"), ServiceState::Starting);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  EXPECT_EQ(entered, 1);
  EXPECT_TRUE(eventually([&] { return !read_pids(file("pids")).empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_pids(file("pids")).size(), 1u);
}

// A start and a stop asked for together (a quick double click), their tasks taken up by the
// runtime's threads in any order and at any point of each other: the stop, asked last, always has
// the last word. The plan gate lets the stop land at varied moments of the start.
TEST_F(SupervisorTest, AStartAndAStopAskedTogetherEndStoppedHoweverTheyInterleave) {
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"})});
  std::atomic<int> pause_us{0};
  testing::set_plan_gate([&] { std::this_thread::sleep_for(std::chrono::microseconds(pause_us.load())); });
  for (int round = 0; round < 150; ++round) {
    pause_us.store((round * 37) % 1500);
    const uint64_t start_asked = runtime::next_order();
    const uint64_t stop_asked = runtime::next_order();
    std::future<Status> started;
    std::future<Status> stopped;
    if (round % 2 == 0) {
      started = runtime::spawn_future(start_service("env-1", "w", start_asked));
      stopped = runtime::spawn_future(stop_service("env-1", "w", stop_asked));
    } else {
      stopped = runtime::spawn_future(stop_service("env-1", "w", stop_asked));
      started = runtime::spawn_future(start_service("env-1", "w", start_asked));
    }
    ASSERT_TRUE(started.get());
    ASSERT_TRUE(stopped.get());
    // Whatever the start left behind it (a readiness probe, an exit watch) has had its say.
    std::this_thread::sleep_for(20ms);
    const auto now = state("w");
    EXPECT_TRUE(!now || *now == ServiceState::Stopped) << "round " << round << ": " << service_state_name(*now);
    const auto told = statuses("w");
    EXPECT_TRUE(told.empty() || told.back() == "stopped") << "round " << round << ": " << ::testing::PrintToString(told);
    EXPECT_TRUE(no_runtimes()) << "round " << round;
    for (const int pid : read_pids(file("pids"))) {
      EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 2000ms)) << "round " << round << ": " << pid;
    }
    if (::testing::Test::HasFailure()) break;
    std::filesystem::remove(file("pids"));
    event_log().clear();
  }
}

TEST_F(SupervisorTest, WhatWasAskedForLastWinsHoweverTheTasksRun) {
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"})});
  // A stop asked for after a start, but run before it: the start is out of date.
  const uint64_t start_asked = runtime::next_order();
  const uint64_t stop_asked = runtime::next_order();
  ASSERT_TRUE(runtime::spawn_future(stop_service("env-1", "w", stop_asked)).get());
  ASSERT_TRUE(runtime::spawn_future(start_service("env-1", "w", start_asked)).get());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(event_log().all().empty());
  EXPECT_TRUE(read_pids(file("pids")).empty());
  // A start asked for after a stop, run before it: the stop is out of date.
  const uint64_t force_asked = runtime::next_order();
  const uint64_t restart_asked = runtime::next_order();
  ASSERT_TRUE(runtime::spawn_future(start_service("env-1", "w", restart_asked)).get());
  ASSERT_TRUE(runtime::spawn_future(force_stop_service("env-1", "w", force_asked)).get());
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  // Work started in the program itself counts as asked for when it starts.
  stop("w");
  EXPECT_EQ(state("w"), ServiceState::Stopped);
}

TEST_F(SupervisorTest, AStopIsCleanFirst) {
  write_env({custom("w", {"--on-term", "shutting down cleanly\\n", "--hang"})});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  const int pid = last_status("w")["pid"];
  event_log().clear();
  stop("w");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"stopping", "stopped"}));
  const auto all = logs("w");
  const auto stopping = std::find(all.begin(), all.end(), "Stopping...");
  ASSERT_NE(stopping, all.end());
  EXPECT_NE(std::find(stopping, all.end(), "Stopped"), all.end());
  // The server had its say before it went.
  EXPECT_TRUE(eventually([] { return logged("w", "shutting down cleanly"); }));
  EXPECT_TRUE(no_runtimes());
}

TEST_F(SupervisorTest, WhatIgnoresTheCleanSignalIsKilled) {
  write_env({custom("w", {"--ignore-term", "--pids", file("pids").string(), "--tree", "3"})});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  ASSERT_TRUE(eventually([&] { return read_pids(file("pids")).size() == 3; }));
  const auto begun = std::chrono::steady_clock::now();
  stop("w");
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, timings().escalation);
  EXPECT_LT(took, timings().stop_limit);
  for (const int pid : read_pids(file("pids"))) EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_EQ(state("w"), ServiceState::Stopped);
}

TEST_F(SupervisorTest, AForcedStopKillsAtOnce) {
  Timings t = timings();
  t.escalation = 10s;
  set_timings(t);
  write_env({custom("w", {"--ignore-term", "--pids", file("pids").string(), "--tree", "3"})});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  ASSERT_TRUE(eventually([&] { return read_pids(file("pids")).size() == 3; }));
  event_log().clear();
  const auto begun = std::chrono::steady_clock::now();
  force_stop("w");
  // Killed without the clean signal's wait first.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, t.escalation);
  for (const int pid : read_pids(file("pids"))) EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"stopping", "stopped"}));
  const auto all = logs("w");
  EXPECT_NE(std::find(all.begin(), all.end(), "Force stopping..."), all.end());
  EXPECT_EQ(all.back(), "Stopped (forced)");
}

TEST_F(SupervisorTest, StoppingWhatDoesntRun) {
  write_env({custom("w", {"--exit", "1"})});
  // Never started: nothing at all.
  stop("w");
  force_stop("w");
  stop("no-such-service");
  EXPECT_TRUE(event_log().all().empty());
  // Failed: one "stopped" that drops the error, and no line.
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  const size_t lines = logs("w").size();
  event_log().clear();
  stop("w");
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"stopped"}));
  EXPECT_FALSE(last_status("w").contains("error"));
  EXPECT_EQ(logs("w").size(), lines);
}

TEST_F(SupervisorTest, QuittingKillsEverythingSilently) {
  write_env({custom("a", {"--ignore-term", "--pids", file("pids").string(), "--tree", "2"}),
             custom("b", {"--ignore-term", "--pids", file("pids").string(), "--hang"})});
  ASSERT_TRUE(start("a"));
  ASSERT_TRUE(start("b"));
  ASSERT_TRUE(reaches("a", ServiceState::Running));
  ASSERT_TRUE(reaches("b", ServiceState::Running));
  ASSERT_TRUE(eventually([&] { return read_pids(file("pids")).size() == 3; }));
  {
    std::lock_guard lock(TLS_PASSTHROUGH.lock);
    TLS_PASSTHROUGH.ports["b"] = 8443;
  }
  std::shared_ptr<ServiceRuntime> runtime_a;
  {
    std::lock_guard lock(SUPERVISOR.lock);
    runtime_a = SUPERVISOR.runtimes.at("a");
  }
  event_log().clear();
  stop_all_processes();
  EXPECT_TRUE(no_runtimes());
  EXPECT_FALSE(tls_passthrough_port("b"));
  EXPECT_FALSE(is_current_runtime("a", runtime_a));
  EXPECT_FALSE(runtime_a->unregistered.load());
  for (const int pid : read_pids(file("pids"))) EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 2s)) << pid;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(event_log().all().empty());
  EXPECT_EQ(state("a"), ServiceState::Running);  // the records stay as they were
  stop_all_processes();
}

TEST_F(SupervisorTest, ReadyWhenThePortAnswers) {
  const uint16_t port = free_port();
  write_env({custom("w", {"--sleep", "300", "--listen", std::to_string(port)}, port)});
  ASSERT_TRUE(start("w"));
  const int pid = last_status("w")["pid"];
  ASSERT_TRUE(reaches("w", ServiceState::Running));
  EXPECT_TRUE(logged("w", "Ready on port " + std::to_string(port)));
  EXPECT_EQ(last_status("w")["pid"], pid);
  EXPECT_EQ(logs("w", "system")[1], "$ " + kStandIn + " --sleep 300 --listen " + std::to_string(port));
}

TEST_F(SupervisorTest, NotReadyInTimeFailsTheService) {
  const uint16_t port = free_port();
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"}, port)});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  const std::string text = "Not ready on port " + std::to_string(port) + " after 1s";
  EXPECT_EQ(last_status("w")["error"], text);
  EXPECT_EQ(logs("w").back(), text);
  EXPECT_TRUE(eventually([&] { return process_gone(read_pids(file("pids")).at(0)); }));
}

TEST_F(SupervisorTest, AStopDuringTheProbeSilencesIt) {
  const uint16_t port = free_port();
  write_env({custom("w", {"--hang"}, port)});
  ASSERT_TRUE(start("w"));
  stop("w");
  std::this_thread::sleep_for(timings().probe_deadline + 300ms);
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"starting", "starting", "stopping", "stopped"}));
  for (const auto& line : logs("w")) EXPECT_EQ(line.find("ready"), std::string::npos) << line;
}

// A dev server that ignores PORT: the failure names the ports it does listen on.
TEST_F(SupervisorTest, NotReadyNamesThePortsTheServiceListensOn) {
  const auto [port, own] = [] {
    const auto two = quarvo::testing::free_ports(2);
    return std::pair<uint16_t, uint16_t>(two, static_cast<uint16_t>(two + 1));
  }();
  write_env({custom("w", {"--listen", std::to_string(own)}, port)});
  ASSERT_TRUE(start("w"));
  const int pid = last_status("w")["pid"];
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  const std::string text = "Not ready on port " + std::to_string(port) + " after 1s: it listens on " +
                           std::to_string(own) + "; make it use $PORT";
  EXPECT_EQ(last_status("w")["error"], text);
  EXPECT_EQ(logs("w").back(), text);
  // The failed service's process is stopped with it.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

// A failed service's processes are stopped in the background, out of the running services; the
// quit's end (the kill of what is left) still finds one that ignores its clean signal.
TEST_F(SupervisorTest, AQuitEndsWhatAFailedServiceIsStillStopping) {
  Timings t = timings();
  t.escalation = 60s;  // the failure's own kill would come long after the quit
  set_timings(t);
  write_env({custom("w", {"--ignore-term", "--hang"}, free_port())});
  ASSERT_TRUE(start("w"));
  const int pid = last_status("w")["pid"];
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  EXPECT_FALSE(process_gone(pid));
  stop_all_processes();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(NotReadyText, NamesOnlyThePortsBesideTheAwaitedOnes) {
  const auto rows = [](std::vector<std::vector<uint16_t>> ports) {
    std::vector<ProcessInfo> out;
    uint32_t pid = 100;
    for (auto& p : ports) {
      ProcessInfo info;
      info.pid = pid++;
      info.ports = std::move(p);
      out.push_back(std::move(info));
    }
    return out;
  };
  struct Case {
    std::vector<uint16_t> awaited;
    std::vector<ProcessInfo> processes;
    std::string text;
  } cases[] = {
      {{3000}, {}, "Not ready on port 3000 after 30s"},
      {{3000}, rows({{}}), "Not ready on port 3000 after 30s"},
      {{3000}, rows({{5173}}), "Not ready on port 3000 after 30s: it listens on 5173; make it use $PORT"},
      // A child's ports count, each once, in order; an awaited port isn't "elsewhere".
      {{3000, 3001},
       rows({{3001, 24678}, {5173, 24678}}),
       "Not ready on port 3000, 3001 after 30s: it listens on 5173, 24678; make it use $PORT"},
      {{3000}, rows({{3000}}), "Not ready on port 3000 after 30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(not_ready_text(c.awaited, 30, c.processes), c.text);
}

TEST(NotReadyText, NamesTheAwaitedSocketsByTheirPaths) {
  const std::pair<ReadyAddresses, std::string> cases[] = {
      {{{}, {"/run/q/a1/php-0.sock"}}, "Not ready on socket /run/q/a1/php-0.sock after 30s"},
      {{{}, {"/run/q/a1/php-0.sock", "/run/q/a1/php-1.sock"}},
       "Not ready on socket /run/q/a1/php-0.sock, /run/q/a1/php-1.sock after 30s"},
      {{{3000}, {"/run/q/a1/php-0.sock"}}, "Not ready on port 3000 and socket /run/q/a1/php-0.sock after 30s"},
  };
  for (const auto& [awaited, text] : cases) EXPECT_EQ(not_ready_text(awaited, 30, {}), text);
}

// A local socket answers only while something listens on it: a socket file a killed server left
// behind is no server ready.
TEST(SocketAnswers, OnlyAListeningSocketAnswers) {
  quarvo::testing::TempDir dir;
  const auto bind_at = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  };
  const std::string listening = (dir / "listening.sock").string();
  const int fd = bind_at(listening);
  ASSERT_EQ(::listen(fd, 4), 0);
  const std::string stale = (dir / "stale.sock").string();
  ::close(bind_at(stale));
  quarvo::testing::write_text(dir / "file.sock", "");
  const std::pair<std::string, bool> cases[] = {
      {listening, true}, {stale, false}, {(dir / "file.sock").string(), false}, {(dir / "missing.sock").string(), false}};
  for (const auto& [path, answers] : cases) EXPECT_EQ(runtime::spawn_future(socket_answers(path, 500ms)).get(), answers) << path;
  ::close(fd);
}

// A listening socket on [::1] alone, as a server that binds "localhost" where it means ::1 has.
int listen_v6_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

int listen_v4_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

TEST(PortAnswers, EitherLoopbackAddressAnswers) {
  struct Case {
    const char* what;
    bool v4, v6, answers;
  } cases[] = {
      {"nothing listens", false, false, false},
      {"127.0.0.1", true, false, true},
      {"[::1] alone", false, true, true},
      {"both", true, true, true},
  };
  for (const auto& c : cases) {
    const uint16_t port = free_port();
    std::vector<int> fds;
    if (c.v4) fds.push_back(listen_v4_loopback(port));
    if (c.v6) fds.push_back(listen_v6_loopback(port));
    EXPECT_EQ(runtime::spawn_future(port_answers(port, 500ms)).get(), c.answers) << c.what;
    for (const int fd : fds) ::close(fd);
  }
}

// A service that listens on [::1] alone is ready there.
TEST_F(SupervisorTest, ReadyWhereOnlyTheIpv6LoopbackAnswers) {
  const uint16_t port = free_port();
  const int fd = listen_v6_loopback(port);
  write_env({custom("w", {"--hang"}, port)});
  ASSERT_TRUE(start("w"));
  EXPECT_TRUE(reaches("w", ServiceState::Running));
  EXPECT_TRUE(logged("w", "Ready on port " + std::to_string(port)));
  ::close(fd);
}

// A listening socket of the test's own on a free port: another program holding the port.
class ForeignListener {
 public:
  ForeignListener() : port_(free_port()), fd_(listen_v4_loopback(port_)) {}
  ~ForeignListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int fd_;
};

// Another program on the service's port would answer the readiness probe in the service's place:
// the start fails at once, before anything is spawned, and names the port.
TEST_F(SupervisorTest, AStartOnAPortAnotherProgramHoldsFailsAtOnce) {
  ForeignListener other;
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"}, other.port())});
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  const std::string text = "Port " + std::to_string(other.port()) +
                           " is already in use by another program, so w can't listen on it. Stop that program or "
                           "give the service another port.";
  EXPECT_EQ(last_status("w")["error"], text);
  EXPECT_EQ(logs("w").back(), text);
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"starting", "error"}));
  EXPECT_TRUE(no_runtimes());
  std::this_thread::sleep_for(timings().probe_deadline);
  EXPECT_FALSE(std::filesystem::exists(file("pids")));  // nothing was spawned
  EXPECT_EQ(state("w"), ServiceState::Error);

  // Once the port is free, the service starts on it.
  other.close();
  ASSERT_TRUE(start("w"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file("pids")); }));
}

// Quitting asks every service to end cleanly, all at once, and kills only what outlasts the
// escalation time; no status changes are reported.
TEST_F(SupervisorTest, QuittingStopsEverythingCleanlyAtOnce) {
  Timings t = timings();
  // Long enough that the clean one's end is seen well before it, on a busy machine too.
  t.escalation = 15s;
  set_timings(t);
  write_env({custom("clean", {"--on-term", "closing my files\\n", "--hang"}),
             custom("stubborn", {"--ignore-term", "--pids", file("pids").string(), "--tree", "2"})});
  ASSERT_TRUE(start("clean"));
  ASSERT_TRUE(start("stubborn"));
  ASSERT_TRUE(reaches("clean", ServiceState::Running));
  ASSERT_TRUE(reaches("stubborn", ServiceState::Running));
  ASSERT_TRUE(eventually([&] { return read_pids(file("pids")).size() == 2; }));
  const int clean_pid = last_status("clean")["pid"];
  event_log().clear();
  const auto begun = std::chrono::steady_clock::now();
  auto quitting = runtime::spawn_future(stop_all_processes_cleanly());
  // The clean one goes at once, while the other still has its time: before the escalation, which
  // the quit still waits out for the other.
  EXPECT_TRUE(eventually([&] { return process_gone(clean_pid); }, t.escalation));
  EXPECT_EQ(quitting.wait_for(0ms), std::future_status::timeout) << "the clean one ended only with the escalation";
  ASSERT_EQ(quitting.wait_for(t.escalation + 60s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, t.escalation);
  for (const int pid : read_pids(file("pids"))) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  EXPECT_TRUE(eventually([] { return logged("clean", "closing my files"); }));
  EXPECT_TRUE(statuses("clean").empty());
  EXPECT_TRUE(statuses("stubborn").empty());
  EXPECT_TRUE(no_runtimes());
}

// Quitting, or a stop, while a server that takes its shutdown signal only once it is up is still
// starting: as MariaDB, it opens its port before it serves, and hangs for good on a signal that
// comes before it serves. Such a server gets its signal only once it greets a connection (it
// speaks first), and shuts down as it would running. A service that isn't known to be such a
// server gets its signal at once, and this one, lost, leaves it to the kill.
TEST_F(SupervisorTest, AServerStillStartingUpGetsItsSignalOnceItServes) {
  Timings t = timings();
  t.probe_deadline = 10000ms;
  t.escalation = 1500ms;
  set_timings(t);
  struct Case {
    std::string id;
    bool waits_for_start;
    bool quit;  // or the ordinary stop
  };
  const Case cases[] = {{"quit-waits", true, true}, {"stop-waits", true, false}, {"quit-doesnt", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const uint16_t port = free_port();
    const auto pids = file("pids-" + c.id);
    LaunchPlan plan;
    plan.specs.push_back(plain_spec(project().string(), {{"PATH", "/usr/bin:/bin"}}, kStandIn,
                                    {"--on-term", "shut down\\n", "--lose-early-term", "--pids", pids.string(),
                                     "--greet", "hello", "--accept-after", "700", "--listen", std::to_string(port)},
                                    port));
    plan.stop_waits_for_start = c.waits_for_start;
    auto runtime = std::make_shared<ServiceRuntime>(plan);
    {
      std::lock_guard lock(SUPERVISOR.lock);
      SUPERVISOR.runtimes[c.id] = runtime;
    }
    ASSERT_EQ(spawn_worker(runtime, 0, c.id, "env-1").kind, SpawnOutcome::Spawned);
    // Its port takes connections already; it doesn't serve yet.
    ASSERT_TRUE(eventually([&] { return quarvo::testing::listening(port); }));
    if (c.quit) {
      runtime::spawn_future(stop_all_processes_cleanly()).get();
    } else {
      ASSERT_TRUE(runtime::spawn_future(stop_service("env-1", c.id)).get());
    }
    EXPECT_TRUE(eventually([&] { return process_gone(read_pids(pids)[0]); }, 2s));
    EXPECT_EQ(logged(c.id, "shut down"), c.waits_for_start) << ::testing::PrintToString(logs(c.id));
  }
}

// The crash record: what runs is on disk by the time its start is reported, and gone once it
// has ended. A damaged record is replaced.
TEST_F(SupervisorTest, TheCrashRecordHoldsWhatRunsUntilItEnds) {
  const auto record = root() / "processes.json";
  quarvo::testing::write_text(record, "not json");
  write_env({custom("w", {"--hang"})});
  ASSERT_TRUE(start("w"));
  // start() returns once "starting" with the pid is reported.
  const uint32_t pid = last_status("w")["pid"];
  auto rows = detail::parse_crash_record(quarvo::testing::read_text(record));
  ASSERT_TRUE(rows) << rows.error();
  const auto mine = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.process.service_id == "w"; });
  ASSERT_NE(mine, rows->end());
  EXPECT_EQ(mine->process.pid, pid);
  EXPECT_EQ(mine->process.start_mark, platform::process_start_mark(pid));
  EXPECT_EQ(mine->process.env_id, "env-1");
  EXPECT_EQ(mine->run_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(mine->run_start_mark, platform::process_start_mark(static_cast<uint32_t>(::getpid())));
  stop("w");
  EXPECT_TRUE(eventually([&] {
    auto now = platform::read_file(record);
    if (!now) return true;
    auto left = detail::parse_crash_record(*now);
    return left && std::none_of(left->begin(), left->end(), [](const auto& r) { return r.process.service_id == "w"; });
  }));
}

// A process of the stand-in that nobody waits for (the reaper collects it), with the tree mark
// given in its environment; answers its pid. The process is in the process table from the moment
// the spawn returns, until the reaper collects it: one that ends at once may be gone already.
uint32_t spawn_left_over(std::vector<std::string> args, const std::string& tree_mark = "") {
  std::optional<std::vector<std::string>> env;
  if (!tree_mark.empty()) env = std::vector<std::string>{"QUARVO_PROCESS_TREE=" + tree_mark};
  auto pid = platform::spawn_detached({kStandIn, std::move(args), {}, env});
  EXPECT_TRUE(pid) << pid.error();
  return static_cast<uint32_t>(pid.value_or(0));
}

uint64_t start_mark_of(uint32_t pid) { return platform::process_start_mark(pid).value_or(0); }

// A tree mark of this test process's own: a left-over tree is found by its mark on every process
// of the machine, so a fixed one would be found in the trees of another copy of these tests too.
std::string own_tree_mark(std::string_view name) {
  const auto self = static_cast<uint32_t>(::getpid());
  return std::string(name) + "-" + std::to_string(self) + "-" + std::to_string(start_mark_of(self));
}

// An earlier run of this process's id (with a start mark it doesn't have), a new one at each call:
// a run that was ended once stays ended for the process, and its rows are dropped from every
// later write of the record, so each test and each repetition of one needs a run of its own.
struct EarlierRun {
  uint32_t pid = 0;
  uint64_t mark = 0;
  std::string other_boot;  // a boot id of the system that isn't this one, likewise new
};
EarlierRun an_earlier_run() {
  static std::atomic<uint64_t> count{0};
  const uint64_t n = ++count;
  const auto self = static_cast<uint32_t>(::getpid());
  return {self, start_mark_of(self) + n, "another-boot-" + std::to_string(n)};
}

// Processes a test left running, ended when it ends however it ends (each only while it is still
// the process of that start mark).
class LeftOvers {
 public:
  uint32_t add(uint32_t pid) {
    pids_.emplace_back(pid, start_mark_of(pid));
    return pid;
  }
  ~LeftOvers() {
    for (const auto& [pid, mark] : pids_) {
      if (start_mark_of(pid) == mark) ::kill(static_cast<int>(pid), SIGKILL);
    }
  }

 private:
  std::vector<std::pair<uint32_t, uint64_t>> pids_;
};

// A row of the crash record, of this boot unless told otherwise.
detail::CrashRow crash_row(uint32_t run, uint64_t run_mark, RecordedProcess process,
                           std::optional<std::string> boot = std::nullopt) {
  return {run, run_mark, std::move(process), boot.value_or(platform::boot_id().value_or(""))};
}

// The service ids of the rows in the crash record, sorted.
std::vector<std::string> recorded_services(const std::filesystem::path& record) {
  std::vector<std::string> out;
  auto text = platform::read_file(record);
  if (!text) return out;
  auto rows = detail::parse_crash_record(*text);
  EXPECT_TRUE(rows) << rows.error();
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.process.service_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a run that is over left running is ended at the next start, the way a stop ends it, before
// any service starts: a start on its port waits for it and then gets the port; a daemon of a tree
// whose recorded process is gone is found by the tree's mark. What isn't the recorded process,
// what a run that still runs has recorded, and what a run of another boot of the system recorded
// (its pids and start marks may name anything now) are left alone.
TEST_F(SupervisorTest, WhatAnEndedRunLeftRunningIsEndedBeforeAnyStart) {
  const uint16_t port = free_port();
  LeftOvers left_overs;
  const auto spawn = [&](std::vector<std::string> args, const std::string& tree_mark = "") {
    return left_overs.add(spawn_left_over(std::move(args), tree_mark));
  };
  const uint32_t clean = spawn({"--hang"});
  // Holds the port the new start needs, and gives way only to the kill.
  const uint32_t stubborn = spawn({"--ignore-term", "--listen", std::to_string(port)});
  ASSERT_TRUE(eventually([&] { return quarvo::testing::listening(port); }));
  const uint32_t not_it = spawn({"--hang"});
  const uint32_t other_runs = spawn({"--hang"});
  const uint32_t other_boot = spawn({"--hang"});
  const std::string tree = own_tree_mark("tree-of-an-ended-run");
  const uint32_t daemon = spawn({"--hang"}, tree);
  // The daemon's recorded leader: a process that has ended.
  const uint32_t gone_leader = spawn_left_over({"--exit", "0"});
  ASSERT_TRUE(eventually([&] { return process_gone(static_cast<int>(gone_leader)); }));
  const auto mark = [](uint32_t pid) { return start_mark_of(pid); };
  // An earlier run had this process's id (another start mark); the parent of the test still runs.
  const EarlierRun earlier = an_earlier_run();
  const auto parent = static_cast<uint32_t>(::getppid());
  const auto terminate = platform::TreeSignal::Terminate;
  const std::vector<detail::CrashRow> rows = {
      crash_row(earlier.pid, earlier.mark, {"old", "env-1", clean, mark(clean), terminate, ""}),
      crash_row(earlier.pid, earlier.mark, {"old", "env-1", stubborn, mark(stubborn), platform::TreeSignal::Interrupt, ""}),
      crash_row(earlier.pid, earlier.mark, {"old", "env-1", not_it, mark(not_it) + 1, terminate, ""}),
      crash_row(earlier.pid, earlier.mark, {"mailpit", "", gone_leader, 12345, terminate, tree}),
      crash_row(parent, mark(parent), {"theirs", "env-9", other_runs, mark(other_runs), terminate, ""}),
      crash_row(earlier.pid, earlier.mark, {"other boot", "env-1", other_boot, mark(other_boot), terminate, ""},
                earlier.other_boot),
  };
  quarvo::testing::write_text(root() / "processes.json", detail::render_crash_record(rows));

  write_env({custom("w", {"--sleep", "100", "--listen", std::to_string(port)}, port)});
  ::testing::internal::CaptureStderr();
  const auto begun = std::chrono::steady_clock::now();
  begin_ending_left_over_processes();
  const Status started = start("w");
  const auto waited = std::chrono::steady_clock::now() - begun;
  const bool running = started && reaches("w", ServiceState::Running);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error() << "\n" << err;
  EXPECT_GE(waited, timings().escalation);
  EXPECT_TRUE(process_gone(static_cast<int>(clean)));
  EXPECT_TRUE(process_gone(static_cast<int>(stubborn)));
  EXPECT_TRUE(process_gone(static_cast<int>(daemon)));
  EXPECT_TRUE(running) << err;
  EXPECT_NE(err.find("[quarvo] ended 3 processes that an earlier run of Quarvo left running"),
            std::string::npos)
      << err;
  EXPECT_FALSE(process_gone(static_cast<int>(not_it)));
  EXPECT_FALSE(process_gone(static_cast<int>(other_runs)));
  EXPECT_FALSE(process_gone(static_cast<int>(other_boot)));
  EXPECT_EQ(recorded_services(root() / "processes.json"), (std::vector<std::string>{"theirs", "w"}));
}

// A process frozen by the cgroup freezer, which takes no signal until it is thawed: what no kill
// ends while it lasts. None where the freezer can't be used (it needs root and cgroup v1's).
class FrozenProcess {
 public:
  explicit FrozenProcess(uint32_t pid)
      : group_("/sys/fs/cgroup/freezer/quarvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid)) {
    std::error_code ec;
    if (!std::filesystem::create_directory(group_, ec)) return;
    std::ofstream(group_ / "cgroup.procs") << pid << std::flush;
    std::ofstream(group_ / "freezer.state") << "FROZEN" << std::flush;
    frozen_ = eventually([&] { return quarvo::testing::read_text(group_ / "freezer.state").starts_with("FROZEN"); }, 2s);
  }
  ~FrozenProcess() { thaw(); }
  bool frozen() const { return frozen_; }
  void thaw() {
    std::error_code ec;
    if (!std::filesystem::exists(group_, ec)) return;
    std::ofstream(group_ / "freezer.state") << "THAWED" << std::flush;
    // The group can go once its processes have ended (or left).
    (void)eventually([&] {
      std::error_code removed;
      return std::filesystem::remove(group_, removed) || !std::filesystem::exists(group_, removed);
    }, 5s);
  }

 private:
  std::filesystem::path group_;
  bool frozen_ = false;
};

// A tree that outlives even the kill stays on record, and the next start tries again.
TEST_F(SupervisorTest, WhatOutlivesTheKillStaysOnRecordForTheNextStart) {
  const std::string tree = own_tree_mark("a-tree-that-takes-no-signal");
  const EarlierRun earlier = an_earlier_run();
  const uint32_t leader = spawn_left_over({"--hang"}, tree);
  const uint32_t daemon = spawn_left_over({"--hang"}, tree);
  FrozenProcess frozen(daemon);
  if (!frozen.frozen()) {
    ::kill(static_cast<int>(leader), SIGKILL);
    ::kill(static_cast<int>(daemon), SIGKILL);
    GTEST_SKIP() << "the cgroup freezer can't be used here";
  }
  quarvo::testing::write_text(root() / "processes.json",
                              detail::render_crash_record({crash_row(
                                  earlier.pid, earlier.mark,
                                  {"stubborn", "env-1", leader, start_mark_of(leader), platform::TreeSignal::Terminate, tree})}));
  ::testing::internal::CaptureStderr();
  runtime::spawn_future(end_left_over_processes()).get();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quarvo] ended 1 process that an earlier run of Quarvo left running; 1 could not be ended"),
            std::string::npos)
      << err;
  EXPECT_TRUE(process_gone(static_cast<int>(leader)));
  EXPECT_EQ(recorded_services(root() / "processes.json"), (std::vector<std::string>{"stubborn"}));

  // Once it can be ended, the next start ends it and drops the row.
  frozen.thaw();
  ::testing::internal::CaptureStderr();
  runtime::spawn_future(end_left_over_processes()).get();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eventually([&] { return process_gone(static_cast<int>(daemon)); }, 5s));
  EXPECT_TRUE(recorded_services(root() / "processes.json").empty());
}

// A service whose processes can't be recorded doesn't run: the start fails with the file and the
// system's reason, and what it spawned is ended.
TEST_F(SupervisorTest, AServiceWhoseRowCantBeWrittenDoesntRun) {
  // The record's temporary file can't be made: a folder holds its name.
  const auto record = root() / "processes.json";
  const auto blocked = platform::pid_temp_path(record);
  std::filesystem::create_directories(blocked / "in the way");
  write_env({custom("w", {"--pids", file("pids").string(), "--hang"})});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start("w"));
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  (void)::testing::internal::GetCapturedStderr();
  const std::string text = "Couldn't write " + record.string() +
                           ", where Quarvo records the processes it runs: Is a directory (os error 21)";
  EXPECT_EQ(last_status("w")["error"], text);
  EXPECT_TRUE(logged("w", text));
  // It was spawned (its command line is logged just before), and is ended.
  EXPECT_TRUE(logged("w", "$ " + kStandIn + " --pids " + file("pids").string() + " --hang"));
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"starting", "error"}));
  const std::string pids_arg = file("pids").string();
  EXPECT_TRUE(eventually([&] {
    return quarvo::testing::processes_with_argument([&](std::string_view arg) { return arg == pids_arg; }).empty();
  }));
  EXPECT_FALSE(std::filesystem::exists(record));
  std::filesystem::remove_all(blocked);
}

// A row without a boot id (a Quarvo from before boot ids wrote it, and an update replaced that
// Quarvo while its services ran) is this boot's when the record was written since the boot began:
// what it names is ended as any row of an ended run. In a record older than the boot it names
// nothing of this boot, and goes unsignalled.
TEST_F(SupervisorTest, RowsWithoutABootIdAreEndedWhenTheRecordIsOfThisBoot) {
  const auto self = static_cast<uint32_t>(::getpid());
  const auto record = root() / "processes.json";
  for (const bool this_boots : {true, false}) {
    SCOPED_TRACE(this_boots ? "written since the boot" : "written before the boot");
    const uint32_t left = spawn_left_over({"--hang"});
    const uint64_t earlier_mark = start_mark_of(self) + (this_boots ? 1 : 2);
    quarvo::testing::write_text(
        record, detail::render_crash_record({crash_row(
                    self, earlier_mark, {"old", "env-1", left, start_mark_of(left), platform::TreeSignal::Terminate, ""},
                    "")}));
    EXPECT_EQ(quarvo::testing::read_text(record).find("bootId"), std::string::npos);
    if (!this_boots) {
      std::filesystem::last_write_time(record, std::filesystem::file_time_type::clock::now() - 24h * 365 * 40);
    }
    ::testing::internal::CaptureStderr();
    runtime::spawn_future(end_left_over_processes()).get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(process_gone(static_cast<int>(left)), this_boots);
    EXPECT_EQ(err.find("[quarvo] ended 1 process that an earlier run of Quarvo left running") != std::string::npos,
              this_boots)
        << err;
    EXPECT_TRUE(recorded_services(record).empty());
    ::kill(static_cast<int>(left), SIGKILL);
  }
}

// A plan that restarts its crashed workers (as FastCGI workers do), run straight through the
// runtime record.
class RestartTest : public SupervisorTest {
 protected:
  std::shared_ptr<ServiceRuntime> register_worker(std::vector<std::string> args, bool ready) {
    LaunchPlan plan;
    plan.specs.push_back(plain_spec(project().string(), {{"PATH", "/usr/bin:/bin"}}, kStandIn, std::move(args), {}));
    plan.auto_restart = true;
    return register_plan(plan, ready, ServiceState::Running);
  }
};

TEST_F(RestartTest, CrashedWorkersRestartThreeTimesAMinute) {
  const auto runtime = register_worker({"--sleep", "50", "--exit", "1"}, true);
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  const auto all = logs("w");
  EXPECT_EQ(std::count(all.begin(), all.end(), "Exited with code 1 — restarting"), 3);
  EXPECT_EQ(all.back(), "Exited with code 1; more than 3 crashes within 60s — giving up");
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"running", "error"}));
  EXPECT_EQ(runtime->restarts.size(), 3u);
}

TEST_F(RestartTest, OldCrashesDontCount) {
  Timings t = timings();
  t.restart_window = 100ms;
  set_timings(t);
  const auto runtime = register_worker({"--sleep", "150", "--exit", "1"}, true);
  // More crashes than a window allows, but never more than one in it: however long each restart
  // takes on a busy machine, the service is restarted on and on.
  const auto restarted = [&] {
    const auto all = logs("w");
    return std::count(all.begin(), all.end(), "Exited with code 1 — restarting");
  };
  EXPECT_TRUE(eventually([&] { return restarted() >= 5; }, 20s)) << restarted() << " restarts";
  EXPECT_EQ(state("w"), ServiceState::Running);
  EXPECT_EQ(statuses("w"), (std::vector<std::string>{"running"}));
}

TEST_F(RestartTest, AWorkerThatNeverWasReadyIsNotRestarted) {
  register_worker({"--exit", "1"}, false);
  ASSERT_TRUE(reaches("w", ServiceState::Error));
  EXPECT_EQ(logs("w").back(), "Exited with code 1");
}

// A server that exits with a failure says why in its own words: the status error gives them
// after the exit code, and the log has them as the server's lines.
class ExitReasonTest : public SupervisorTest {
 protected:
  void run(std::vector<std::string> argv, std::optional<ExitReason> reason, bool ready) {
    LaunchPlan plan;
    const std::string program = argv.front();
    argv.erase(argv.begin());
    plan.specs.push_back(plain_spec(project().string(), {{"PATH", "/usr/bin:/bin"}}, program, std::move(argv), {}));
    plan.specs.back().exit_reason = std::move(reason);
    register_plan(plan, ready, ServiceState::Starting);
  }
};

TEST_F(ExitReasonTest, TheServersOwnWordsFollowTheExitCode) {
  const auto log = file("error.log");
  const std::string earlier = "[core:notice] an earlier start's line\n";
  // The server's run: what it writes to its standard error, then to its error log (appended, or
  // replacing the file), then its exit.
  const auto run_writing = [&](const std::string& err, const std::string& text, const char* into = ">>") {
    return std::vector<std::string>{"/bin/sh", "-c",
                                    "printf '" + err + "' >&2; printf '" + text + "' " + into + " '" + log.string() +
                                        "'; exit 1"};
  };
  const auto appends = [&](const std::string& text) { return run_writing("", text); };
  const std::string shutdown_notes =
      "[Note] Starting\\n[ERROR] Can't start server: Bind on TCP/IP port: Address already in use\\n"
      "[ERROR] Aborting\\n[Note] InnoDB: Shutdown completed\\n";
  const ExitReason plain{log, {}, {}};
  const ExitReason nginx = nginx_exit_reason(log);
  const ExitReason apache = apache_exit_reason(log);
  const std::string bind = "bind() to 127.0.0.1:10001 failed (98: Address already in use)";
  const std::string nginx_bind = "2026/01/01 10:00:00 [emerg] 7#7: " + bind;
  const std::string nginx_gave_up = "2026/01/01 10:00:02 [emerg] 7#7: still could not bind()";
  const std::string favicon =
      "2026/01/01 10:00:00 [error] 7#8: *3 open() \"/p/favicon.ico\" failed (2: No such file or directory), "
      "client: 127.0.0.1, server: shop.localhost, request: \"GET /favicon.ico HTTP/1.1\", host: \"shop.localhost\"";
  const std::string worker_died = "2026/01/01 11:00:00 [alert] 7#7: worker process 8 exited on signal 9";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::optional<ExitReason> reason;
    bool ready = false;
    std::string error;
    std::vector<std::string> server_lines;  // stderr lines of the log
  } cases[] = {
      {"what this start wrote to the error log",
       appends("(13)Permission denied: AH00099: could not create pid file\\nAH00100: could not log pid\\n"), plain,
       false, "Exited with code 1. (13)Permission denied: AH00099: could not create pid file\nAH00100: could not log pid",
       {"(13)Permission denied: AH00099: could not create pid file", "AH00100: could not log pid"}},
      {"an error log shorter than before was replaced: all of it",
       run_writing("", "AH00015: Unable to open logs\\n", ">"), plain, false,
       "Exited with code 1. AH00015: Unable to open logs", {"AH00015: Unable to open logs"}},
      {"nothing written to the error log", appends(""), plain, false, "Exited with code 1", {}},
      {"no error log at all", {kStandIn, "--exit", "1"}, ExitReason{file("none.log"), {}, {}}, false,
       "Exited with code 1", {}},
      {"the marked lines of the output",
       {kStandIn, "--err", shutdown_notes, "--exit", "1"},
       ExitReason{{}, {"[ERROR]"}, {}},
       false,
       "Exited with code 1. [ERROR] Can't start server: Bind on TCP/IP port: Address already in use\n[ERROR] Aborting",
       {"[Note] Starting", "[ERROR] Can't start server: Bind on TCP/IP port: Address already in use",
        "[ERROR] Aborting", "[Note] InnoDB: Shutdown completed"}},
      {"the last five lines of the output, where no level is marked", {kStandIn, "--lines", "8", "--exit", "2"},
       ExitReason{}, false, "Exited with code 2. line 4\nline 5\nline 6\nline 7\nline 8", {}},
      {"none of the marked levels: nothing to show", {kStandIn, "--lines", "8", "--exit", "2"},
       ExitReason{{}, {"FATAL:", "PANIC:"}, {}}, false, "Exited with code 2", {}},
      {"the error lines of the error log, not its notices",
       appends("[core:notice] AH00094: Command line\\n[core:error] AH00099: could not create\\n"
               "[proxy:emerg] AH01179: failed\\n[core:warn] AH00098: pid file overwritten\\n"),
       apache, false, "Exited with code 1. [core:error] AH00099: could not create\n[proxy:emerg] AH01179: failed",
       {"[core:error] AH00099: could not create", "[proxy:emerg] AH01179: failed"}},
      {"an exit once running: a port may answer before the server gives up",
       {kStandIn, "--err", "going\\n", "--exit", "1"}, ExitReason{}, true, "Exited with code 1. going", {"going"}},
      {"a kind whose words aren't asked for", {kStandIn, "--err", "going\\n", "--exit", "1"}, std::nullopt, false,
       "Exited with code 1", {"going"}},
      // A web server that ran for a while logged the errors of its requests at its error levels.
      {"an Nginx that served requests: their errors are no reason", appends(favicon + "\\n" + worker_died + "\\n"),
       nginx, true, "Exited with code 1. " + worker_died, {worker_died}},
      {"an Apache that served requests: neither are the errors of its requests nor those of their backends",
       appends("[core:error] [pid 7:tid 8] [client 127.0.0.1:50000] AH00128: File does not exist: /p/x\\n"
               "[proxy:error] [pid 7:tid 8] (111)Connection refused: AH00957: FCGI: attempt to connect to "
               "127.0.0.1:9000 (127.0.0.1) failed\\n"
               "[proxy_fcgi:error] [pid 7:tid 8] [client 127.0.0.1:50000] AH01079: failed to make connection\\n"),
       apache, true, "Exited with code 1", {}},
      // Nginx writes what it can't do at its start to its standard error and to its log.
      {"words on the standard error and in the error log are logged once",
       run_writing("nginx: [emerg] " + bind + "\\nnginx: [emerg] " + bind + "\\nnginx: [emerg] still could not bind()\\n",
                   nginx_bind + "\\n" + nginx_bind + "\\n" + nginx_gave_up + "\\n"),
       nginx, false, "Exited with code 1. " + nginx_bind + "\n" + nginx_bind + "\n" + nginx_gave_up,
       {"nginx: [emerg] " + bind, "nginx: [emerg] " + bind, "nginx: [emerg] still could not bind()"}},
      {"each line of the standard error stands for one line of the error log",
       run_writing("nginx: [emerg] " + bind + "\\n", nginx_bind + "\\n" + nginx_bind + "\\n" + worker_died + "\\n"),
       nginx, false, "Exited with code 1. " + nginx_bind + "\n" + nginx_bind + "\n" + worker_died,
       {"nginx: [emerg] " + bind, nginx_bind, worker_died}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::reset_supervisor();
    event_log().clear();
    quarvo::testing::write_text(log, earlier);
    // A line of an earlier start is no word of this one.
    emit_service_log("w", "env-1", "stderr", "[ERROR] FATAL: an earlier start failed");
    run(c.argv, c.reason, c.ready);
    ASSERT_TRUE(reaches("w", ServiceState::Error));
    EXPECT_EQ(last_status("w")["error"], c.error);
    // The system line is the code alone: the log holds the words as the server's lines.
    EXPECT_EQ(logs("w", "system").back(), c.error.substr(0, c.error.find('.')));
    auto server = logs("w", "stderr");
    server.erase(server.begin());  // the earlier start's
    EXPECT_EQ(server, c.server_lines);
  }
}

TEST_F(SupervisorTest, UnregisteringTakesTheRuntimeAndItsHttpsPortOutOnce) {
  const uint16_t tls = store::allocate_ports(std::nullopt, 1, 41000);
  LaunchPlan plan;
  plan.tls_port = tls;
  auto old_runtime = std::make_shared<ServiceRuntime>(plan);
  {
    std::lock_guard lock(SUPERVISOR.lock);
    SUPERVISOR.runtimes["w"] = old_runtime;
  }
  {
    std::lock_guard lock(TLS_PASSTHROUGH.lock);
    TLS_PASSTHROUGH.ports["w"] = tls;
  }
  EXPECT_TRUE(is_current_runtime("w", old_runtime));
  EXPECT_TRUE(unregister_runtime(old_runtime, "w"));
  EXPECT_FALSE(tls_passthrough_port("w"));
  const auto reserved = store::reserved_ports_snapshot();
  EXPECT_EQ(std::count(reserved.begin(), reserved.end(), tls), 0);
  EXPECT_FALSE(unregister_runtime(old_runtime, "w"));

  // An old runtime taken out late leaves the new one and its HTTPS port alone.
  LaunchPlan newer;
  newer.tls_port = static_cast<uint16_t>(tls + 1);
  auto new_runtime = std::make_shared<ServiceRuntime>(newer);
  auto stale = std::make_shared<ServiceRuntime>(plan);
  {
    std::lock_guard lock(SUPERVISOR.lock);
    SUPERVISOR.runtimes["w"] = new_runtime;
  }
  {
    std::lock_guard lock(TLS_PASSTHROUGH.lock);
    TLS_PASSTHROUGH.ports["w"] = *newer.tls_port;
  }
  EXPECT_FALSE(unregister_runtime(stale, "w"));
  EXPECT_TRUE(is_current_runtime("w", new_runtime));
  EXPECT_EQ(tls_passthrough_port("w"), newer.tls_port);
}

TEST_F(SupervisorTest, WholeEnvironmentsStartAndStopByRank) {
  // The kinds decide the order: databases first, web servers last.
  auto web = custom("web", {});
  web.kind = ServiceKind::Nginx;
  web.catalog_id = "nginx-1.30";
  web.command.reset();
  web.port.reset();
  auto app = custom("app", {"--hang"});
  auto db = custom("db", {});
  db.kind = ServiceKind::Redis;
  db.catalog_id = "redis-5";
  db.command.reset();
  db.port.reset();
  quarvo::testing::register_package(root(), "redis-5", {{"redis-server", kStandIn}});
  quarvo::testing::register_package(root(), "nginx-1.30", {{"nginx", kStandIn}});
  write_env({web, app, db});
  // Services whose start fails (here: no port) don't end the run.
  ASSERT_TRUE(runtime::spawn_future(start_all_services("env-1")).get());
  EXPECT_TRUE(reaches("app", ServiceState::Running));
  std::vector<std::string> order;
  for (const auto& [name, p] : event_log().all()) {
    if (name == "ev:serviceStatus" && p["status"] == "starting" && !p.contains("pid")) order.push_back(p["serviceId"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"db", "app", "web"}));
  EXPECT_EQ(last_status("db")["error"], "Redis service needs a port");
  EXPECT_EQ(last_status("web")["error"], "Nginx service needs a port");
  EXPECT_EQ(runtime::spawn_future(start_all_services("env-9")).get(), fail("Environment not found"));

  ASSERT_TRUE(runtime::spawn_future(stop_all_services("env-1")).get());
  EXPECT_EQ(state("web"), ServiceState::Stopped);
  EXPECT_EQ(state("app"), ServiceState::Stopped);
  EXPECT_EQ(state("db"), ServiceState::Stopped);
  EXPECT_TRUE(no_runtimes());
}


TEST_F(SupervisorTest, StartRanksKeepTheStoredOrderWithinARank) {
  const struct {
    ServiceKind kind;
    const char* id;
  } stored[] = {{ServiceKind::Apache, "apache"}, {ServiceKind::Node, "node-a"},  {ServiceKind::Postgres, "pg"},
                {ServiceKind::Caddy, "caddy"},   {ServiceKind::Nginx, "nginx"},   {ServiceKind::Node, "node-b"},
                {ServiceKind::Mongodb, "mongo"}, {ServiceKind::Php, "php"},       {ServiceKind::Mysql, "maria"},
                {ServiceKind::Custom, "custom"}, {ServiceKind::Redis, "redis"},   {ServiceKind::Mailpit, "mail"}};
  std::vector<ServiceConfig> services;
  for (const auto& s : stored) {
    ServiceConfig c;
    c.id = s.id;
    c.kind = s.kind;
    services.push_back(c);
  }
  sort_by_start_rank(services);
  std::vector<std::string> order;
  for (const auto& s : services) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"pg", "mongo", "maria", "redis", "node-a", "caddy", "node-b", "php",
                                             "custom", "mail", "apache", "nginx"}));
}

TEST_F(SupervisorTest, AStartAllEndsAtTheFirstServiceThatCantBeFound) {
  write_env({custom("a", {"--hang"}), custom("b", {"--hang"}), custom("c", {"--hang"})});
  // The first plan is held while the second service leaves the stored environment: the run
  // goes on with the list it took at the beginning, and the start of "b" fails.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  testing::set_plan_gate([&] {
    std::unique_lock lock(m);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto run = runtime::spawn_future(start_all_services("env-1"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  write_env({custom("a", {"--hang"}), custom("c", {"--hang"})});
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(run.get(), fail("Service not found"));
  EXPECT_TRUE(reaches("a", ServiceState::Running));
  EXPECT_EQ(state("c"), std::nullopt);
  EXPECT_TRUE(statuses("c").empty());
}

TEST_F(SupervisorTest, AStopAllReachesServicesThatLeftTheEnvironment) {
  write_env({custom("a", {"--hang"}), custom("gone", {"--hang"})});
  ASSERT_TRUE(start("a"));
  ASSERT_TRUE(start("gone"));
  ASSERT_TRUE(reaches("a", ServiceState::Running));
  ASSERT_TRUE(reaches("gone", ServiceState::Running));
  write_env({custom("a", {"--hang"})});
  ASSERT_TRUE(runtime::spawn_future(stop_all_services("env-1")).get());
  EXPECT_EQ(state("gone"), ServiceState::Stopped);
  EXPECT_EQ(state("a"), ServiceState::Stopped);
  EXPECT_TRUE(no_runtimes());
  // The same once the whole environment has gone.
  ASSERT_TRUE(start("a"));
  ASSERT_TRUE(reaches("a", ServiceState::Running));
  std::filesystem::remove(records::envs_path());
  ASSERT_TRUE(runtime::spawn_future(stop_all_services("env-1")).get());
  EXPECT_EQ(state("a"), ServiceState::Stopped);
  EXPECT_TRUE(no_runtimes());
}

TEST(InspectionJson, EveryMemberIsWrittenInItsOrder) {
  ServiceInspection r;
  r.service_id = "s\"1";
  r.env_id = "env-1";
  r.data_dir = "/data/env-1/s\"1";
  EXPECT_EQ(inspection_json(r),
            R"({"serviceId":"s\"1","envId":"env-1","status":"stopped","startedAt":null,"error":null,"commands":[],)"
            R"("processes":[],"memoryBytes":0,"cpuPercent":0.0,"listeningPorts":[],"listeningSockets":[],)"
            R"("recentRestarts":0,"readyPorts":[],"readySockets":[],"tlsPort":null,"dataDir":"/data/env-1/s\"1"})");

  r.status = ServiceState::Running;
  r.started_at = "2026-01-01T00:00:00.000Z";
  r.commands = {{"worker 1", "/p/php-cgi -b 127.0.0.1:9001", "/proj"}};
  ProcessInfo row;
  row.pid = 42;
  row.name = "php-cgi";
  row.root = true;
  row.worker = 0;
  row.memory_bytes = 18446744073709551615u;
  row.cpu_percent = 12.5f;
  row.started_at = 1767225600;
  row.ports = {9001};
  row.sockets = {"/run/q/php-0.sock"};
  r.processes = {row};
  r.memory_bytes = row.memory_bytes;
  r.cpu_percent = 100;
  r.listening_ports = {9001};
  r.listening_sockets = {"/run/q/php-0.sock"};
  r.ready_ports = {9001, 9001};
  r.ready_sockets = {"/run/q/php-1.sock"};
  r.tls_port = 8443;
  r.recent_restarts = 2;
  EXPECT_EQ(inspection_json(r),
            R"({"serviceId":"s\"1","envId":"env-1","status":"running","startedAt":"2026-01-01T00:00:00.000Z",)"
            R"("error":null,"commands":[{"label":"worker 1","command":"/p/php-cgi -b 127.0.0.1:9001","cwd":"/proj"}],)"
            R"("processes":[{"pid":42,"parentPid":null,"name":"php-cgi","root":true,"worker":0,)"
            R"("memoryBytes":18446744073709551615,"cpuPercent":12.5,"startedAt":1767225600,"ports":[9001],)"
            R"("sockets":["/run/q/php-0.sock"]}],)"
            R"("memoryBytes":18446744073709551615,"cpuPercent":100.0,"listeningPorts":[9001],)"
            R"("listeningSockets":["/run/q/php-0.sock"],"recentRestarts":2,)"
            R"("readyPorts":[9001,9001],"readySockets":["/run/q/php-1.sock"],"tlsPort":8443,"dataDir":"/data/env-1/s\"1"})");

  const struct {
    float value;
    const char* text;
  } shares[] = {{0.0f, "0.0"}, {100.0f, "100.0"}, {0.1f, "0.1"}, {33.333332f, "33.333332"}, {1e-7f, "1e-07"},
                {std::numeric_limits<float>::infinity(), "null"}, {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : shares) EXPECT_EQ(cpu_json(c.value), c.text) << c.text;
}

// A service of several workers, its runtime made by hand around two processes of this test.
TEST_F(SupervisorTest, InspectionListsEveryWorkerWithItsLabelAndRestarts) {
  write_env({custom("w", {})});
  pid_t children[2] = {-1, -1};
  struct Reap {
    pid_t* pids;
    ~Reap() {
      for (int i = 0; i < 2; ++i) {
        if (pids[i] > 0 && ::kill(pids[i], SIGKILL) == 0) ::waitpid(pids[i], nullptr, 0);
      }
    }
  } reap{children};
  // The first child listens on a local socket, as a FastCGI worker does, and says so once it does.
  const std::string socket_path = (dir_ / "w0.sock").string();
  int ready[2] = {-1, -1};
  ASSERT_EQ(::pipe(ready), 0);
  for (size_t i = 0; i < 2; ++i) {
    children[i] = ::fork();
    if (children[i] == 0) {
      if (i == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(1);
        (void)::write(ready[1], "x", 1);
      }
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(children[i], 0);
  }
  char byte = 0;
  ::close(ready[1]);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  LaunchPlan plan;
  for (const uint16_t port : {9101, 9102}) {
    LaunchSpec spec;
    spec.program = "/pkg/php-cgi";
    spec.args = {"-b", "127.0.0.1:" + std::to_string(port)};
    spec.cwd = project().string();
    spec.ready_port = port;
    plan.specs.push_back(spec);
  }
  plan.specs[1].ready_socket = "/run/q/php-1.sock";
  plan.tls_port = 8443;
  auto runtime = std::make_shared<ServiceRuntime>(plan);
  for (size_t i = 0; i < 2; ++i) {
    runtime->slots[i] = std::make_shared<WorkerProcess>();
    runtime->slots[i]->pid = static_cast<uint32_t>(children[i]);
  }
  const auto now = std::chrono::steady_clock::now();
  runtime->restarts = {now - 70s, now - 10s, now + 5s};
  {
    std::lock_guard lock(SUPERVISOR.lock);
    SUPERVISOR.runtimes["w"] = runtime;
  }
  // Taken out again however the test ends: its workers have no process trees to stop.
  struct Forget {
    ~Forget() {
      std::lock_guard lock(SUPERVISOR.lock);
      SUPERVISOR.runtimes.erase("w");
    }
  } forget;
  emit_service_status("w", "env-1", ServiceState::Running, static_cast<uint32_t>(children[0]),
                      std::string("2026-01-01T00:00:00.000Z"));

  auto report = runtime::spawn_future(inspect_service("env-1", "w", 20ms)).get();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->status, ServiceState::Running);
  EXPECT_EQ(report->started_at, "2026-01-01T00:00:00.000Z");
  ASSERT_EQ(report->commands.size(), 2u);
  EXPECT_EQ(report->commands[0].label, "worker 1");
  EXPECT_EQ(report->commands[1].label, "worker 2");
  EXPECT_EQ(report->commands[1].command, "/pkg/php-cgi -b 127.0.0.1:9102");
  ASSERT_EQ(report->processes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(report->processes[i].pid, static_cast<uint32_t>(children[i]));
    EXPECT_EQ(report->processes[i].worker, i);
    EXPECT_TRUE(report->processes[i].root);
  }
  EXPECT_EQ(report->memory_bytes, report->processes[0].memory_bytes + report->processes[1].memory_bytes);
  EXPECT_EQ(report->ready_ports, (std::vector<uint16_t>{9101, 9102}));
  EXPECT_EQ(report->ready_sockets, std::vector<std::string>{"/run/q/php-1.sock"});
  // The first worker's socket, in its row and in the report's list; the second listens on none.
  EXPECT_EQ(report->processes[0].sockets, std::vector<std::string>{socket_path});
  EXPECT_TRUE(report->processes[1].sockets.empty());
  EXPECT_EQ(report->listening_sockets, std::vector<std::string>{socket_path});
  EXPECT_EQ(report->recent_restarts, 2u);
  EXPECT_EQ(report->tls_port, 8443);
  EXPECT_EQ(report->data_dir, records::service_data_dir("env-1", "w").string());

  // Once the workers have ended, the commands stay and the rows go.
  for (pid_t& child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    child = -1;
  }
  report = runtime::spawn_future(inspect_service("env-1", "w", 20ms)).get();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->commands.size(), 2u);
  EXPECT_TRUE(report->processes.empty());
  EXPECT_EQ(report->memory_bytes, 0u);
  EXPECT_EQ(report->cpu_percent, 0.0f);
  EXPECT_TRUE(report->listening_ports.empty());
  EXPECT_TRUE(report->listening_sockets.empty());
}

}  // namespace
}  // namespace quarvo::process
