#pragma once
// The run driver: walks a run's nine steps in a fixed order, runs the handler of every step not
// yet "done" or "skipped", records each step's progress and outcome, writes the run's log, and
// ends the run "succeeded" or "failed". A retry resets the failed step and starts a new driver,
// which so resumes at that step. A failed run is never rolled back.
//
// Each step's handler takes the run (RunContext) and reads what it needs through it each time it
// runs. The first step, "packages", is here; the others are installed into the step table by the
// parts that build them (set_step_handler). Until one is installed its step fails with
// "This step isn't available in this build yet.".
//
// Stopping: the driver races every step against its stop signal (RunStop). A stop asked of the run
// (its environment is being removed) cancels the step at once, as the cancellation of the driver's
// own task does (a quit): the step's waits end with operation_aborted, a download removes its
// partial file, a step command's process tree is killed. The step then fails with the stop's
// reason ("The setup was cancelled." for a cancelled task) and the run ends "failed".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blueprints/definitions.hpp"
#include "blueprints/download.hpp"
#include "blueprints/runs.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

// What a step's handler answers.
struct StepOutcome {
  enum class Kind { Done, Skipped, Failed };
  Kind kind = Kind::Done;
  std::optional<std::string> detail;  // done or skipped
  std::string error;                  // failed: may span several lines

  static StepOutcome done(std::optional<std::string> detail = std::nullopt) { return {Kind::Done, std::move(detail), {}}; }
  static StepOutcome skipped(std::optional<std::string> detail = std::nullopt) {
    return {Kind::Skipped, std::move(detail), {}};
  }
  static StepOutcome failed(std::string error) { return {Kind::Failed, std::nullopt, std::move(error)}; }
};

using StepHandler = std::function<runtime::Task<StepOutcome>(RunContext run)>;

// Installs the handler of a step id ("packages" ... "finish"); an unknown id is a programming
// error and aborts.
void set_step_handler(std::string_view step_id, StepHandler handler);
// Puts every step back to its built-in handler.
void reset_step_handlers();

// Executes the run (see above) under the given stop signal, which it marks ended when it ends.
runtime::Task<void> run_blueprint(RunContext run, std::shared_ptr<RunStop> stop);

// The failure text of a cancelled run, when its stop gave no reason of its own.
inline constexpr std::string_view kRunCancelled = "The setup was cancelled.";

// How a driver is started: by default as a detached task; the program installs its own, which
// makes the driver part of its running work, so that a quit stops it with the rest. False when it
// was refused (the program is quitting): the run then ends failed, cancelled.
using RunStarter = std::function<bool(runtime::Task<void> driver)>;
void set_run_starter(RunStarter starter);

// The short failure detail: the error's non-blank lines trimmed, the last 3 joined with " | ",
// cut at 400 characters with "..." appended.
std::string failure_detail(std::string_view error);

// The PHP tool of a blueprint: its file in the tools folder, where it is published and where its
// checksum is.
struct ToolDownload {
  std::string file;  // "wp-cli.phar" or "composer.phar"
  std::string url;
  PublishedChecksum checksum;
};
ToolDownload tool_download(BlueprintKind kind);

// Writes the tool's two launcher shims ("wp"/"composer" and the ".bat" one) unless they already
// hold exactly the new text; "Cannot write {}: {}" on failure.
Status write_tool_shims(const std::filesystem::path& folder, std::string_view file_name);

// The "packages" step: the run's three packages installed when missing, then its PHP tool (kept
// when present and matching its published checksum, else downloaded) and the shims.
runtime::Task<StepOutcome> run_packages_step(RunContext run);

namespace testing {
// How the packages step installs a missing package (the installer by default).
using InstallPackage = std::function<runtime::Task<Status>(std::string catalog_id)>;
void set_install_package(InstallPackage install);
}  // namespace testing

}  // namespace quarvo::blueprints
