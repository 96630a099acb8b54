#include "blueprints/runs.hpp"

#include "core/data_root.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {

// A run's whole state, every field guarded by BLUEPRINT_RUNS_LOCK (the stop signal it points at
// has a lock of its own).
struct BlueprintRunEntry {
  BlueprintRun run;
  BlueprintPlan plan;
  std::deque<BlueprintLogLine> log;
  uint64_t logged = 0;  // lines ever appended (the last seq)
  std::shared_ptr<RunStop> stop = std::make_shared<RunStop>();
};

namespace {

constexpr std::chrono::seconds kRunStopWait{30};

std::mutex BLUEPRINT_RUNS_LOCK;
std::vector<std::shared_ptr<BlueprintRunEntry>> BLUEPRINT_RUNS;

std::mutex WP_LATEST_VERSION_LOCK;
std::optional<std::string> WP_LATEST_VERSION;

std::shared_ptr<BlueprintRunEntry> find_entry(std::string_view run_id) {
  for (const auto& e : BLUEPRINT_RUNS) {
    if (e->run.id == run_id) return e;
  }
  return nullptr;
}

json::Ordered log_line_ordered(const BlueprintLogLine& line) {
  json::Ordered o = json::Ordered::object();
  o["runId"] = line.run_id;
  o["ts"] = line.ts;
  o["stream"] = line.stream;
  o["text"] = line.text;
  o["seq"] = line.seq;
  return o;
}

std::string fmt_not_found(std::string_view run_id) {
  return fmt::format("Blueprint run not found: {}", run_id);
}

}  // namespace

// ---- RunStop

void RunStop::request(std::string reason) {
  {
    std::lock_guard lock(lock_);
    if (reason_) return;
    reason_ = std::move(reason);
  }
  asked_->set();
}

bool RunStop::requested() const { return asked_->is_set(); }

std::optional<std::string> RunStop::reason() const {
  std::lock_guard lock(lock_);
  return reason_;
}

runtime::Task<void> RunStop::asked() const { return asked_->wait(); }
runtime::Task<void> RunStop::ended() const { return ended_->wait(); }
bool RunStop::has_ended() const { return ended_->is_set(); }

// ---- RunContext

RunContext::RunContext() : entry_(std::make_shared<BlueprintRunEntry>()) {}
RunContext::RunContext(std::shared_ptr<BlueprintRunEntry> entry) : entry_(std::move(entry)) {}

// The id never changes once the run is registered.
const std::string& RunContext::id() const { return entry_->run.id; }

BlueprintPlan RunContext::plan() const {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  return entry_->plan;
}

BlueprintRun RunContext::record() const {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  return entry_->run;
}

void RunContext::change_plan(const std::function<void(BlueprintPlan&)>& change) const {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  change(entry_->plan);
}

void RunContext::change_run(const std::function<bool(BlueprintRun&)>& change) const {
  std::optional<BlueprintRun> snapshot;
  {
    std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
    if (change(entry_->run)) snapshot = entry_->run;
  }
  if (snapshot) emit_blueprint_run(*snapshot);
}

void RunContext::set_step(std::string_view step_id, std::string_view status, std::optional<std::string> detail) const {
  change_run([&](BlueprintRun& run) {
    for (auto& step : run.steps) {
      if (step.id == step_id) {
        step.status = std::string(status);
        step.detail = std::move(detail);
        break;
      }
    }
    return true;
  });
}

void RunContext::log_line(std::string_view stream, std::string text) const {
  BlueprintLogLine line{id(), util::now_unix_millis(), std::string(stream), std::move(text), 0};
  {
    std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
    line.seq = ++entry_->logged;
    entry_->log.push_back(line);
    while (entry_->log.size() > kLogRingLines) entry_->log.pop_front();
  }
  emit_blueprint_log(line);
}

void RunContext::log(std::string text) const { log_line("system", std::move(text)); }

std::shared_ptr<RunStop> RunContext::begin_driver() const {
  auto fresh = std::make_shared<RunStop>();
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  entry_->stop = fresh;
  return fresh;
}

std::shared_ptr<RunStop> RunContext::stop() const {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  return entry_->stop;
}

json::Ordered blueprint_step_json(const BlueprintStep& step) {
  json::Ordered o = json::Ordered::object();
  o["id"] = step.id;
  o["label"] = step.label;
  o["status"] = step.status;
  if (step.detail) o["detail"] = *step.detail;
  return o;
}

json::Ordered blueprint_run_ordered(const BlueprintRun& run) {
  json::Ordered o = json::Ordered::object();
  o["id"] = run.id;
  o["blueprint"] = run.blueprint;
  o["name"] = run.name;
  o["envId"] = run.env_id ? json::Ordered(*run.env_id) : json::Ordered(nullptr);
  o["status"] = run.status;
  json::Ordered steps = json::Ordered::array();
  for (const auto& s : run.steps) steps.push_back(blueprint_step_json(s));
  o["steps"] = std::move(steps);
  o["startedAt"] = run.started_at;
  if (run.finished_at) o["finishedAt"] = *run.finished_at;
  if (run.error) o["error"] = *run.error;
  if (run.result) {
    // Answers and events carry the passwords in plain text; the plain form can't fail.
    auto meta = records::blueprint_meta_json(*run.result, records::Secrets::Plain);
    if (meta) o["result"] = std::move(*meta);
  }
  return o;
}

std::string blueprint_run_json(const BlueprintRun& run) { return json::compact(blueprint_run_ordered(run)); }

std::string blueprint_log_line_json(const BlueprintLogLine& line) {
  return json::compact(log_line_ordered(line));
}

void emit_blueprint_run(const BlueprintRun& run) { core::emit(kRunEvent, blueprint_run_json(run)); }

void emit_blueprint_log(const BlueprintLogLine& line) { core::emit(kLogEvent, blueprint_log_line_json(line)); }

RunContext append_blueprint_run(BlueprintRun run, BlueprintPlan plan) {
  auto entry = std::make_shared<BlueprintRunEntry>();
  entry->run = std::move(run);
  entry->plan = std::move(plan);
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  BLUEPRINT_RUNS.push_back(entry);
  return RunContext(std::move(entry));
}

std::optional<RunContext> find_run_context(std::string_view run_id) {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  auto e = find_entry(run_id);
  if (!e) return std::nullopt;
  return RunContext(std::move(e));
}

std::optional<BlueprintRun> find_blueprint_run(std::string_view run_id) {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  const auto e = find_entry(run_id);
  if (!e) return std::nullopt;
  return e->run;
}

Result<BlueprintPlan> run_blueprint_input(std::string_view run_id) {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  const auto e = find_entry(run_id);
  if (!e) return fail(std::string("Blueprint run not found"));
  return e->plan;
}

void set_step_status(std::string_view run_id, std::string_view step_id, std::string_view status,
                     std::optional<std::string> detail) {
  if (auto run = find_run_context(run_id)) run->set_step(step_id, status, std::move(detail));
}

void log_run_line(std::string_view run_id, std::string_view stream, std::string text) {
  if (auto run = find_run_context(run_id)) {
    run->log_line(stream, std::move(text));
    return;
  }
  emit_blueprint_log(BlueprintLogLine{std::string(run_id), util::now_unix_millis(), std::string(stream), std::move(text), 0});
}

void log_run_system(std::string_view run_id, std::string text) { log_run_line(run_id, "system", std::move(text)); }

bool update_blueprint_run(std::string_view run_id, const std::function<bool(BlueprintRun&)>& change) {
  auto run = find_run_context(run_id);
  if (!run) return false;
  run->change_run(change);
  return true;
}

bool update_blueprint_plan(std::string_view run_id, const std::function<void(BlueprintPlan&)>& change) {
  auto run = find_run_context(run_id);
  if (!run) return false;
  run->change_plan(change);
  return true;
}

std::vector<BlueprintPlan> running_plans() {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  std::vector<BlueprintPlan> plans;
  for (const auto& e : BLUEPRINT_RUNS) {
    if (e->run.status == "running") plans.push_back(e->plan);
  }
  return plans;
}

std::optional<std::string> wp_latest_version() {
  std::lock_guard lock(WP_LATEST_VERSION_LOCK);
  return WP_LATEST_VERSION;
}

void set_wp_latest_version(std::string version) {
  std::lock_guard lock(WP_LATEST_VERSION_LOCK);
  WP_LATEST_VERSION = std::move(version);
}

std::string blueprints_runs() {
  std::vector<BlueprintRun> runs;
  {
    std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
    for (const auto& e : BLUEPRINT_RUNS) runs.push_back(e->run);
  }
  json::Ordered out = json::Ordered::array();
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) out.push_back(blueprint_run_ordered(*it));
  return json::compact(out);
}

Result<std::string> blueprints_logs(std::string_view run_id) {
  std::vector<BlueprintLogLine> lines;
  {
    std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
    const auto e = find_entry(run_id);
    if (!e) return fail(fmt_not_found(run_id));
    const size_t n = e->log.size();
    const size_t from = n > kLogAnswerLines ? n - kLogAnswerLines : 0;
    lines.assign(e->log.begin() + static_cast<std::ptrdiff_t>(from), e->log.end());
  }
  json::Ordered out = json::Ordered::array();
  for (const auto& l : lines) out.push_back(log_line_ordered(l));
  return json::compact(out);
}

Result<std::string> blueprints_retry(std::string_view run_id) {
  const std::optional<BlueprintRun> before = find_blueprint_run(run_id);
  if (!before) return fail(fmt_not_found(run_id));
  if (before->status == "running") return fail(std::string("This setup is still running."));
  if (before->status != "failed") return fail(std::string("This setup already finished."));
  update_blueprint_run(run_id, [](BlueprintRun& run) {
    run.status = "running";
    run.error.reset();
    run.finished_at.reset();
    for (auto& step : run.steps) {
      if (step.status == "failed") {
        step.status = "pending";
        step.detail.reset();
      }
    }
    return true;
  });
  log_run_system(run_id, "Retrying from the failed step...");
  start_run_driver(std::string(run_id));
  const std::optional<BlueprintRun> now = find_blueprint_run(run_id);
  if (!now) return fail(fmt_not_found(run_id));
  return blueprint_run_json(*now);
}

runtime::Task<void> stop_environment_runs(std::string env_id, std::string project_path) {
  const std::string reason = "The setup was cancelled: its environment was removed.";
  std::vector<std::shared_ptr<RunStop>> stops;
  {
    std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
    for (const auto& e : BLUEPRINT_RUNS) {
      if (e->run.status != "running") continue;
      const bool ours = e->run.env_id ? *e->run.env_id == env_id
                                      : !project_path.empty() && e->plan.project_path == std::filesystem::path(project_path);
      if (ours) stops.push_back(e->stop);
    }
  }
  for (const auto& stop : stops) stop->request(reason);
  for (const auto& stop : stops) {
    const bool ended = co_await runtime::with_time_limit(stop->ended(), kRunStopWait);
    (void)ended;
  }
}

namespace testing {

void reset_runs() {
  {
    std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
    BLUEPRINT_RUNS.clear();
  }
  std::lock_guard lock(WP_LATEST_VERSION_LOCK);
  WP_LATEST_VERSION.reset();
}

std::vector<BlueprintLogLine> whole_log(std::string_view run_id) {
  std::lock_guard lock(BLUEPRINT_RUNS_LOCK);
  const auto e = find_entry(run_id);
  if (!e) return {};
  return {e->log.begin(), e->log.end()};
}

}  // namespace testing
}  // namespace quarvo::blueprints
