/*
 * Walks a run through its steps and provides the first of them, which installs packages and
 * fetches the PHP tool. start_run_driver finds the run, gets its stop signal and hands
 * run_blueprint to the installed starter or to a detached task. run_blueprint takes a handler from
 * the step table for each unfinished step, races it against the stop and writes the outcome into
 * the run's record and log; the first failure ends the walk. The step table, the installer
 * override and the starter are process-wide, each under its own mutex, and each is copied out
 * under the lock so that no mutex is held while a task is awaited.
 */
#include "blueprints/driver.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "blueprints/runs.hpp"
#include "packages/catalog.hpp"
#include "packages/endpoints.hpp"
#include "packages/installer.hpp"
#include "process/launch_plan.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;

namespace {

// Sizes the handler table, so slot i of the table belongs to kStepIds[i].
constexpr size_t kStepCount = std::size(kStepIds);
// In bytes, exclusive: a tool file of exactly 100,000 bytes is downloaded again without being
// hashed.
constexpr uint64_t kToolKeptAbove = 100'000;

runtime::Task<StepOutcome> not_built_yet(RunContext) {
  co_return StepOutcome::failed("This step isn't available in this build yet.");
}

// Slot 0 is the packages step, so this relies on "packages" being the first entry of kStepIds.
std::array<StepHandler, kStepCount> builtin_handlers() {
  std::array<StepHandler, kStepCount> h;
  h[0] = run_packages_step;
  for (size_t i = 1; i < kStepCount; ++i) h[i] = not_built_yet;
  return h;
}

// Guards the table behind handlers(), which returns a bare reference: hold this lock for as long
// as the reference is used.
std::mutex HANDLERS_LOCK;
std::array<StepHandler, kStepCount>& handlers() {
  static std::array<StepHandler, kStepCount> h = builtin_handlers();
  return h;
}

// Returns a copy, so a handler replaced while its step runs leaves the running one untouched.
StepHandler handler_of(size_t index) {
  std::lock_guard lock(HANDLERS_LOCK);
  return handlers()[index];
}

std::mutex INSTALL_LOCK;
testing::InstallPackage& install_override() {
  static testing::InstallPackage f;
  return f;
}

// Uses the override when one is set, otherwise the shared installer, of whose result only success
// or the error text is passed on.
runtime::Task<Status> install_missing(std::string catalog_id) {
  testing::InstallPackage custom;
  {
    // The block ends the lock before the co_await below: a coroutine may resume on another thread,
    // and a mutex must be released by the thread that took it.
    std::lock_guard lock(INSTALL_LOCK);
    custom = install_override();
  }
  if (custom) co_return co_await custom(std::move(catalog_id));
  auto row = co_await packages::install_or_join(std::move(catalog_id));
  if (!row) co_return fail(std::move(row.error()));
  co_return Status{};
}

// Splits at "\n" and drops a "\r" before it, so "a\r\nb\n" gives "a", "b" and "". Empty text gives
// one empty line, and a last piece without a newline keeps its "\r".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Ends both the step and the run. The log gets the whole error line by line, while the records get
// the shortened detail, with the step's label in front in the run's error.
void fail_run(const RunContext& run, std::string_view step_id, std::string_view label, const std::string& error) {
  for (const std::string& line : split_lines(error)) run.log(fmt::format("Error: {}", line));
  const std::string detail = failure_detail(error);
  run.set_step(step_id, "failed", detail);
  run.change_run([&](BlueprintRun& r) {
    r.status = "failed";
    r.error = fmt::format("{}: {}", label, detail);
    r.finished_at = util::now_rfc3339();
    return true;
  });
}

std::mutex STARTER_LOCK;
RunStarter& starter() {
  static RunStarter s;
  return s;
}

// The step's outcome, or none when the stop was asked first: the step is then cancelled, and has
// ended, when this answers. Whichever ends first, with a result or an exception, decides (not
// `||`, which waits on for the other when the first throws); a cancellation of this task reaches
// both and comes out as operation_aborted.
runtime::Task<std::optional<StepOutcome>> step_unless_stopped(StepHandler handler, RunContext run,
                                                              std::shared_ptr<RunStop> stop) {
  namespace ex = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  // The handler is a by-value parameter, so it stays in this coroutine's frame until the race is
  // over. A coroutine lambda reads its captures from that object, and would read freed memory if
  // it went earlier.
  auto step = handler(std::move(run));
  auto asked = stop->asked();
  auto race = ex::make_parallel_group(asio::co_spawn(executor, std::move(step), ex::deferred),
                                      asio::co_spawn(executor, std::move(asked), ex::deferred));
  // wait_for_one cancels the loser but completes only after both have ended. order[0] is the index
  // of the one that ended first: 0 for the step, 1 for the stop.
  auto [order, step_error, outcome, asked_error] = co_await race.async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (step_error) std::rethrow_exception(step_error);
    co_return std::move(outcome);
  }
  if (asked_error) std::rethrow_exception(asked_error);
  co_return std::nullopt;
}

}  // namespace

void set_step_handler(std::string_view step_id, StepHandler handler) {
  for (size_t i = 0; i < kStepCount; ++i) {
    if (kStepIds[i] == step_id) {
      std::lock_guard lock(HANDLERS_LOCK);
      handlers()[i] = std::move(handler);
      return;
    }
  }
  std::abort();
}

void reset_step_handlers() {
  std::lock_guard lock(HANDLERS_LOCK);
  handlers() = builtin_handlers();
}

// Blank lines are dropped before the last three are taken, so "a\nb\n\n c \nd" becomes "b | c |
// d". Text with no visible characters gives an empty detail.
std::string failure_detail(std::string_view error) {
  std::vector<std::string> kept;
  for (const std::string& line : split_lines(error)) {
    const std::string_view t = util::trim(line);
    if (!t.empty()) kept.emplace_back(t);
  }
  if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += kept[i];
  }
  // Counts characters, not bytes, so the cut can't split a UTF-8 sequence. The dots come on top,
  // so the longest result is 403 characters.
  if (util::char_count(joined) > 400) joined = std::string(util::first_chars(joined, 400)) + "...";
  return joined;
}

runtime::Task<void> run_blueprint(RunContext run, std::shared_ptr<RunStop> stop) {
  // The driver's end, however it ends, for whoever stopped it and waits.
  const runtime::SetAtEnd ended(stop->ended_event());
  for (size_t i = 0; i < kStepCount; ++i) {
    const std::string_view step_id = kStepIds[i];
    // Read afresh for each step, so the status tested below is the current one.
    const BlueprintRun snapshot = run.record();
    std::string status;
    std::string label;
    for (const auto& step : snapshot.steps) {
      if (step.id == step_id) {
        status = step.status;
        label = step.label;
        break;
      }
    }
    if (status == "done" || status == "skipped") continue;

    run.set_step(step_id, "running", std::nullopt);
    run.log(fmt::format("== {}", label));
    std::optional<StepOutcome> outcome;
    bool cancelled = false;
    // A stop asked before the step begins: nothing of the step runs.
    if (!stop->requested()) {
      try {
        outcome = co_await step_unless_stopped(handler_of(i), run, stop);
      } catch (const std::exception& e) {
        // A cancellation leaves outcome empty, like a stop, and both end in the branch below. Any
        // other exception becomes an ordinary step failure.
        if (runtime::is_cancellation(std::current_exception())) cancelled = true;
        else outcome = StepOutcome::failed(fmt::format("The step stopped unexpectedly: {}", e.what()));
      }
    }
    if (!outcome) {
      // Stopped: the run's own reason, or the task's cancellation (a quit).
      const std::string reason = cancelled ? std::string(kRunCancelled) : stop->reason().value_or(std::string(kRunCancelled));
      fail_run(run, step_id, label, reason);
      co_return;
    }
    if (outcome->kind == StepOutcome::Kind::Failed) {
      fail_run(run, step_id, label, outcome->error);
      co_return;
    }
    if (outcome->detail) run.log(*outcome->detail);
    run.set_step(step_id, outcome->kind == StepOutcome::Kind::Done ? "done" : "skipped", outcome->detail);
  }
  // Reached only when each step was done or skipped, since both failure paths return from inside
  // the loop.
  run.change_run([](BlueprintRun& r) {
    r.status = "succeeded";
    r.finished_at = util::now_rfc3339();
    return true;
  });
  run.log("Done.");
}

// An empty starter brings back the detached task.
void set_run_starter(RunStarter s) {
  std::lock_guard lock(STARTER_LOCK);
  starter() = std::move(s);
}

// An unknown run id is ignored. The stop is obtained before the driver's task is made, because the
// refusal path below needs it too.
void start_run_driver(std::string run_id) {
  const auto run = find_run_context(run_id);
  if (!run) return;
  const auto stop = run->begin_driver();
  RunStarter start;
  {
    std::lock_guard lock(STARTER_LOCK);
    start = starter();
  }
  if (!start) {
    runtime::spawn(run_blueprint(*run, stop), "a blueprint run");
    return;
  }
  // A refused task is dropped before its body starts, so the guard in run_blueprint that marks the
  // driver's end is never created. Without the event set below, whoever waits for that end would
  // wait forever.
  if (start(run_blueprint(*run, stop))) return;
  // Refused (the program is quitting): the driver never runs.
  stop->ended_event()->set();
  run->change_run([](BlueprintRun& r) {
    r.status = "failed";
    r.error = std::string(kRunCancelled);
    r.finished_at = util::now_rfc3339();
    return true;
  });
}

// The checksum's address is the file's own with the digest name added, as in
// "composer.phar.sha256". Every kind other than Wordpress gets composer.
ToolDownload tool_download(BlueprintKind kind) {
  using packages::Endpoint;
  using packages::endpoint_url;
  if (kind == BlueprintKind::Wordpress) {
    const std::string url = endpoint_url(Endpoint::GithubRaw, "/wp-cli/builds/gh-pages/phar/wp-cli.phar");
    return {"wp-cli.phar", url, {DigestKind::Sha512, url + ".sha512"}};
  }
  const std::string url = endpoint_url(Endpoint::ComposerSite, "/download/latest-stable/composer.phar");
  return {"composer.phar", url, {DigestKind::Sha256, url + ".sha256"}};
}

Status write_tool_shims(const fs::path& folder, std::string_view file_name) {
  const std::string shim = file_name.starts_with("wp-cli") ? "wp" : "composer";
  // Both scripts find the tool through their own location, so they work from any current
  // directory, and take php from the PATH. "%~dp0" already ends with a backslash, hence no
  // separator before the file name. "$@" in quotes keeps arguments with spaces whole.
  const std::array<std::pair<fs::path, std::string>, 2> shims = {{
      {folder / shim, fmt::format("#!/bin/sh\nexec php \"$(dirname \"$0\")/{}\" \"$@\"\n", file_name)},
      {folder / (shim + ".bat"), fmt::format("@php \"%~dp0{}\" %*\r\n", file_name)},
  }};
  for (const auto& [path, content] : shims) {
    {
      // Binary mode keeps "\r\n" as it is for the comparison. The inner block closes the reader
      // before the same file is opened for writing.
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::ostringstream have;
        have << in.rdbuf();
        if (have.str() == content) continue;
      }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Pushes the buffered text out first, so that a full disk shows in the stream's state at the
    // check below.
    out.flush();
    if (!out) return fail(fmt::format("Cannot write {}: {}", util::path_text(path), util::last_os_error_text()));
    out.close();
    // Only the shim without an extension needs execute bits; they are added to the mode the file
    // already has.
    if (path.extension().empty()) {
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
    }
  }
  return {};
}

runtime::Task<StepOutcome> run_packages_step(RunContext run) {
  const BlueprintPlan plan = run.plan();

  std::vector<std::string> labels;
  // Points into plan, which lives in this coroutine's frame and so stays valid across the awaits
  // in the loop.
  const std::array<const std::string*, 3> ids = {&plan.input.php_catalog_id, &plan.input.web_catalog_id,
                                                 &plan.input.db_catalog_id};
  for (const std::string* id : ids) {
    const auto entry = packages::find_catalog_entry(*id);
    if (!entry) co_return StepOutcome::failed(fmt::format("Unknown package {}", *id));
    // A package that is recorded but has no binary path counts as missing and is installed again.
    const bool installed = packages::find_installed(*id).has_value() && packages::package_bin_path(*id).has_value();
    if (!installed) {
      run.set_step("packages", "running", fmt::format("Installing {} {}", entry->name, entry->version));
      run.log(fmt::format("Installing {} {} ...", entry->name, entry->version));
      Status st = co_await install_missing(*id);
      if (!st) co_return StepOutcome::failed(fmt::format("Installing {} failed: {}", entry->name, st.error()));
    }
    labels.push_back(fmt::format("{} {}", entry->name, entry->version));
  }

  const fs::path folder = process::tools_bin_dir();
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return StepOutcome::failed(fmt::format("Cannot create {}: {}", util::path_text(folder), util::os_error_text(ec)));
  }
  const ToolDownload tool = tool_download(plan.blueprint);
  const fs::path tool_path = folder / tool.file;
  {
    // One run at a time looks at, fetches and checks the shared tool file.
    DestinationLock held = co_await DestinationLock::acquire(tool_path);
    std::error_code ec;
    // On a missing file this sets ec and returns the largest possible value, which would pass the
    // size test, so ec has to be checked first.
    const auto size = fs::file_size(tool_path, ec);
    bool keep = false;
    if (!ec && size > kToolKeptAbove) keep = co_await kept_file_verified(tool_path, tool.checksum);
    if (!keep) {
      run.set_step("packages", "running", fmt::format("Downloading {}", tool.file));
      // The variant for a lock already held: download_tool_file would wait for the lock this step
      // itself holds.
      Status st = co_await download_tool_file_locked(run, tool.url, tool_path, tool.checksum);
      if (!st) co_return StepOutcome::failed(std::move(st.error()));
    }
  }
  Status shims = write_tool_shims(folder, tool.file);
  if (!shims) co_return StepOutcome::failed(std::move(shims.error()));

  std::string joined;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += labels[i];
  }
  co_return StepOutcome::done(fmt::format("{} ready", joined));
}

namespace testing {
// An empty function puts the real installer back.
void set_install_package(InstallPackage install) {
  std::lock_guard lock(INSTALL_LOCK);
  install_override() = std::move(install);
}
}  // namespace testing

}  // namespace quarvo::blueprints
