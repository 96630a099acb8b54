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

constexpr size_t kStepCount = std::size(kStepIds);
constexpr uint64_t kToolKeptAbove = 100'000;

runtime::Task<StepOutcome> not_built_yet(std::string) {
  co_return StepOutcome::failed("This step isn't available in this build yet.");
}

std::array<StepHandler, kStepCount> builtin_handlers() {
  std::array<StepHandler, kStepCount> h;
  h[0] = run_packages_step;
  for (size_t i = 1; i < kStepCount; ++i) h[i] = not_built_yet;
  return h;
}

std::mutex HANDLERS_LOCK;
std::array<StepHandler, kStepCount>& handlers() {
  static std::array<StepHandler, kStepCount> h = builtin_handlers();
  return h;
}

StepHandler handler_of(size_t index) {
  std::lock_guard lock(HANDLERS_LOCK);
  return handlers()[index];
}

std::mutex INSTALL_LOCK;
testing::InstallPackage& install_override() {
  static testing::InstallPackage f;
  return f;
}

runtime::Task<Status> install_missing(std::string catalog_id) {
  testing::InstallPackage custom;
  {
    std::lock_guard lock(INSTALL_LOCK);
    custom = install_override();
  }
  if (custom) co_return co_await custom(std::move(catalog_id));
  auto row = co_await packages::install_package(std::move(catalog_id));
  if (!row) co_return fail(std::move(row.error()));
  co_return Status{};
}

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

void fail_run(const std::string& run_id, std::string_view step_id, std::string_view label, const std::string& error) {
  for (const std::string& line : split_lines(error)) log_run_system(run_id, fmt::format("Error: {}", line));
  const std::string detail = failure_detail(error);
  set_step_status(run_id, step_id, "failed", detail);
  update_blueprint_run(run_id, [&](BlueprintRun& run) {
    run.status = "failed";
    run.error = fmt::format("{}: {}", label, detail);
    run.finished_at = util::now_rfc3339();
    return true;
  });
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
  if (util::char_count(joined) > 400) joined = std::string(util::first_chars(joined, 400)) + "...";
  return joined;
}

runtime::Task<void> run_blueprint(std::string run_id) {
  for (size_t i = 0; i < kStepCount; ++i) {
    const std::string_view step_id = kStepIds[i];
    const std::optional<BlueprintRun> snapshot = find_blueprint_run(run_id);
    if (!snapshot) co_return;
    std::string status;
    std::string label;
    for (const auto& step : snapshot->steps) {
      if (step.id == step_id) {
        status = step.status;
        label = step.label;
        break;
      }
    }
    if (status == "done" || status == "skipped") continue;

    set_step_status(run_id, step_id, "running", std::nullopt);
    log_run_system(run_id, fmt::format("== {}", label));
    StepHandler handler = handler_of(i);
    StepOutcome outcome;
    try {
      outcome = co_await handler(run_id);
    } catch (const std::exception& e) {
      outcome = StepOutcome::failed(fmt::format("The step stopped unexpectedly: {}", e.what()));
    }
    if (outcome.kind == StepOutcome::Kind::Failed) {
      fail_run(run_id, step_id, label, outcome.error);
      co_return;
    }
    if (outcome.detail) log_run_system(run_id, *outcome.detail);
    set_step_status(run_id, step_id, outcome.kind == StepOutcome::Kind::Done ? "done" : "skipped", outcome.detail);
  }
  const bool found = update_blueprint_run(run_id, [](BlueprintRun& run) {
    run.status = "succeeded";
    run.finished_at = util::now_rfc3339();
    return true;
  });
  if (found) log_run_system(run_id, "Done.");
}

void start_run_driver(std::string run_id) { runtime::spawn(run_blueprint(std::move(run_id)), "a blueprint run"); }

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
  const std::array<std::pair<fs::path, std::string>, 2> shims = {{
      {folder / shim, fmt::format("#!/bin/sh\nexec php \"$(dirname \"$0\")/{}\" \"$@\"\n", file_name)},
      {folder / (shim + ".bat"), fmt::format("@php \"%~dp0{}\" %*\r\n", file_name)},
  }};
  for (const auto& [path, content] : shims) {
    {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::ostringstream have;
        have << in.rdbuf();
        if (have.str() == content) continue;
      }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) return fail(fmt::format("Cannot write {}: {}", util::path_text(path), util::last_os_error_text()));
    out.close();
    if (path.extension().empty()) {
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
    }
  }
  return {};
}

runtime::Task<StepOutcome> run_packages_step(std::string run_id) {
  auto plan = run_blueprint_input(run_id);
  if (!plan) co_return StepOutcome::failed(std::move(plan.error()));

  std::vector<std::string> labels;
  const std::array<const std::string*, 3> ids = {&plan->input.php_catalog_id, &plan->input.web_catalog_id,
                                                 &plan->input.db_catalog_id};
  for (const std::string* id : ids) {
    const auto entry = packages::find_catalog_entry(*id);
    if (!entry) co_return StepOutcome::failed(fmt::format("Unknown package {}", *id));
    const bool installed = packages::find_installed(*id).has_value() && packages::package_bin_path(*id).has_value();
    if (!installed) {
      set_step_status(run_id, "packages", "running", fmt::format("Installing {} {}", entry->name, entry->version));
      log_run_system(run_id, fmt::format("Installing {} {} ...", entry->name, entry->version));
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
  const ToolDownload tool = tool_download(plan->blueprint);
  const fs::path tool_path = folder / tool.file;
  {
    // One run at a time looks at, fetches and checks the shared tool file.
    DestinationLock held = co_await DestinationLock::acquire(tool_path);
    std::error_code ec;
    const auto size = fs::file_size(tool_path, ec);
    bool keep = false;
    if (!ec && size > kToolKeptAbove) keep = co_await kept_file_verified(tool_path, tool.checksum);
    if (!keep) {
      set_step_status(run_id, "packages", "running", fmt::format("Downloading {}", tool.file));
      Status st = co_await download_tool_file_locked(run_id, tool.url, tool_path, tool.checksum);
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
void set_install_package(InstallPackage install) {
  std::lock_guard lock(INSTALL_LOCK);
  install_override() = std::move(install);
}
}  // namespace testing

}  // namespace quarvo::blueprints
