#pragma once
// Blueprint runs in memory: the public run record the interface watches, each run's private plan
// and its log, the registry BLUEPRINT_RUNS that holds them for the life of the process, the two
// events, and the three quick commands (runs, logs, retry).
//
// Every registry operation takes the lock only for its own lookup, copy or change and emits its
// event after unlocking; nothing else is locked while it is held. A run is changed by one task at
// a time (its driver), so its snapshots reach the interface in the order of its changes.
//
// The driver and its steps hold a run as a RunContext: its entry in the registry (no lookup by id),
// its plan, record and log, and the stop signal of the driver that runs it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprints/definitions.hpp"
#include "runtime/runtime.hpp"
#include "json/write.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

inline constexpr std::string_view kRunEvent = "ev:blueprintRun";
inline constexpr std::string_view kLogEvent = "ev:blueprintLog";
inline constexpr size_t kLogRingLines = 2000;
inline constexpr size_t kLogAnswerLines = 500;

// Step ids in plan order.
inline constexpr std::string_view kStepIds[] = {"packages", "environment", "services", "database", "download",
                                                "configure", "install", "webserver", "finish"};

struct BlueprintStep {
  std::string id;
  std::string label;
  std::string status;  // "pending", "running", "done", "skipped", "failed"
  std::optional<std::string> detail;
  bool operator==(const BlueprintStep&) const = default;
};

struct BlueprintRun {
  std::string id;
  std::string blueprint;
  std::string name;
  std::optional<std::string> env_id;
  std::string status;  // "running", "succeeded", "failed"
  std::vector<BlueprintStep> steps;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  std::optional<records::BlueprintMeta> result;
};

struct BlueprintLogLine {
  std::string run_id;
  int64_t ts = 0;
  std::string stream;  // "system", "stdout", "stderr"
  std::string text;
  // The line's place in its run's log: 1 for the run's first line, one more for each after it,
  // whatever the ring has dropped (0 for a line of an unknown run). A reader that takes the log
  // and then follows ev:blueprintLog merges the two by it.
  uint64_t seq = 0;
};

// The private part of a run, never serialised.
struct BlueprintPlan {
  BlueprintInput input;  // normalised by creation
  std::string slug;      // the slug the environment is to get (kept while the run is under way)
  std::filesystem::path project_path;
  std::string db_name;
  std::string db_user;
  std::string db_password;
  std::optional<std::string> site_url;
  std::optional<std::string> installed_version;
  BlueprintKind blueprint = BlueprintKind::Wordpress;
  records::ServiceKind db_kind = records::ServiceKind::Mysql;
  records::ServiceKind web_kind = records::ServiceKind::Nginx;
};

struct BlueprintRunEntry;

// The stop signal of one driver of a run: asked once (the first reason is kept), seen by the
// driver, which ends its current step at once, as a cancellation of its task would; its end is
// set when that driver has ended. Each driver has one of its own, so a retry begins unstopped.
class RunStop {
 public:
  RunStop() = default;
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  void request(std::string reason);
  bool requested() const;
  // The reason given with the request, or none before one.
  std::optional<std::string> reason() const;
  // Ends when the stop is asked (at once when it was).
  runtime::Task<void> asked() const;
  // Ends when the driver has ended.
  runtime::Task<void> ended() const;
  bool has_ended() const;
  // The event the driver sets as it ends.
  const std::shared_ptr<runtime::Event>& ended_event() const { return ended_; }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> reason_;
  std::shared_ptr<runtime::Event> asked_ = runtime::Event::create();
  std::shared_ptr<runtime::Event> ended_ = runtime::Event::create();
};

// One run as its driver and its steps hold it. Copies share the run. A context made without a
// run (the default) stands for no run of the registry: its log lines are emitted and kept with
// it alone, its changes go nowhere else.
class RunContext {
 public:
  RunContext();
  explicit RunContext(std::shared_ptr<BlueprintRunEntry> entry);

  const std::string& id() const;
  // Copies of the plan and of the run record, taken under the lock.
  BlueprintPlan plan() const;
  BlueprintRun record() const;
  // Changes the plan under the lock.
  void change_plan(const std::function<void(BlueprintPlan&)>& change) const;
  // Changes the run under the lock; when `change` answers true the run is emitted afterwards.
  void change_run(const std::function<bool(BlueprintRun&)>& change) const;
  // As set_step_status, log_run_line and log_run_system.
  void set_step(std::string_view step_id, std::string_view status, std::optional<std::string> detail) const;
  void log_line(std::string_view stream, std::string text) const;
  void log(std::string text) const;

  // A new stop signal for a driver that begins now; the run's stop() answers it from now on.
  std::shared_ptr<RunStop> begin_driver() const;
  // The stop signal of the run's current (or last) driver; a fresh one before any.
  std::shared_ptr<RunStop> stop() const;

 private:
  std::shared_ptr<BlueprintRunEntry> entry_;
};

// JSON forms (keys in their fixed order; absent optional fields left out, envId always written).
json::Ordered blueprint_step_json(const BlueprintStep& step);
json::Ordered blueprint_run_ordered(const BlueprintRun& run);
std::string blueprint_run_json(const BlueprintRun& run);
std::string blueprint_log_line_json(const BlueprintLogLine& line);

// Registry operations.
RunContext append_blueprint_run(BlueprintRun run, BlueprintPlan plan);
std::optional<RunContext> find_run_context(std::string_view run_id);
std::optional<BlueprintRun> find_blueprint_run(std::string_view run_id);
// A copy of the run's plan, or "Blueprint run not found".
Result<BlueprintPlan> run_blueprint_input(std::string_view run_id);
// Sets the step's status and replaces its detail, then emits the run (also when the run lacks the
// step; nothing when the run is unknown).
void set_step_status(std::string_view run_id, std::string_view step_id, std::string_view status,
                     std::optional<std::string> detail);
// Appends a line to the run's log ring (dropping the oldest past 2000) and emits it; a line for
// an unknown run is emitted and stored nowhere.
void log_run_line(std::string_view run_id, std::string_view stream, std::string text);
void log_run_system(std::string_view run_id, std::string text);
// Changes the run under the lock; when `change` answers true the run is emitted afterwards. False
// when no run has the id.
bool update_blueprint_run(std::string_view run_id, const std::function<bool(BlueprintRun&)>& change);
// Changes the plan under the lock; false when no run has the id.
bool update_blueprint_plan(std::string_view run_id, const std::function<void(BlueprintPlan&)>& change);
// The plans of the runs still "running" (creation checks a new run's slug against them).
std::vector<BlueprintPlan> running_plans();

void emit_blueprint_run(const BlueprintRun& run);
void emit_blueprint_log(const BlueprintLogLine& line);

// WP_LATEST_VERSION: the newest WordPress release last seen.
std::optional<std::string> wp_latest_version();
void set_wp_latest_version(std::string version);

// The commands.
std::string blueprints_runs();
Result<std::string> blueprints_logs(std::string_view run_id);
Result<std::string> blueprints_retry(std::string_view run_id);

// Starts the run's driver as a task on the shared runtime (driver.cpp).
void start_run_driver(std::string run_id);

// Stops every running run that sets up this environment (the run's environment, or, before it has
// one, its project folder) with the reason "The setup was cancelled: its environment was
// removed.", and waits until their drivers have ended (up to 30 s; a step waiting on blocking
// work, an unpacking say, ends when that work does). For the removal of an environment.
runtime::Task<void> stop_environment_runs(std::string env_id, std::string project_path);

namespace testing {
// Forgets every run and the latest WordPress version.
void reset_runs();
// The run's whole log ring, oldest first.
std::vector<BlueprintLogLine> whole_log(std::string_view run_id);
}  // namespace testing

}  // namespace quarvo::blueprints
