#include "blueprints/project_fetch.hpp"

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "blueprints/create.hpp"
#include "blueprints/download.hpp"
#include "blueprints/env_steps.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/step_command.hpp"
#include "json/value.hpp"
#include "packages/common.hpp"
#include "packages/endpoints.hpp"
#include "platform/files.hpp"
#include "process/launch_plan.hpp"
#include "records/env_file.hpp"
#include "util/os_error.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kComposerLimit{900};
constexpr int kMoveAttempts = 11;
std::atomic<int64_t> MOVE_RETRY_PAUSE_MS{500};

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves one entry into place: a file, or an empty folder, of that name is replaced.
Status move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // rename() replaces an empty folder only on some systems; take it away and try once more.
  std::error_code dir_ec;
  if (fs::is_directory(fs::symlink_status(to, dir_ec)) && fs::is_empty(to, dir_ec) && !dir_ec) {
    std::error_code rm_ec;
    fs::remove(to, rm_ec);
    ec.clear();
    fs::rename(from, to, ec);
    if (!ec) return {};
  }
  return fail(util::os_error_text(ec));
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Composer through the environment's PHP, in the project folder.
StepCommand composer_command(const RunContext& run, const ToolEnv& tool, const fs::path& project,
                             std::vector<std::string> args, std::string label) {
  std::vector<std::string> tool_args = {"-d", "memory_limit=-1",
                                        util::path_text(process::tools_bin_dir() / "composer.phar")};
  tool_args.insert(tool_args.end(), args.begin(), args.end());
  StepCommand c;
  c.time_limit = kComposerLimit;
  c.run = run;
  c.program = tool.php;
  c.args = php_command(tool.php_ini, tool_args);
  c.cwd = project;
  c.env = tool.env;
  c.label = std::move(label);
  return c;
}

void set_installed_version(const RunContext& run, const std::optional<std::string>& version) {
  run.change_plan([&](BlueprintPlan& plan) { plan.installed_version = version; });
}

}  // namespace

bool detect_framework(BlueprintKind kind, const fs::path& project) {
  switch (kind) {
    case BlueprintKind::Wordpress: return exists_any(project / "public" / "wp-includes" / "version.php");
    case BlueprintKind::Laravel: return exists_any(project / "artisan") && exists_any(project / "vendor" / "autoload.php");
    case BlueprintKind::Drupal:
      return exists_any(project / "public" / "core" / "lib" / "Drupal.php") &&
             exists_any(project / "vendor" / "drush" / "drush");
  }
  return false;
}

std::optional<std::string> detect_site_version(BlueprintKind kind, const fs::path& project) {
  switch (kind) {
    case BlueprintKind::Wordpress: {
      auto text = platform::read_file(project / "public" / "wp-includes" / "version.php");
      if (!text) return std::nullopt;
      static const util::Regex pattern = util::Regex::fixed(R"(\$wp_version\s*=\s*'([^']+)')");
      const auto m = pattern.find(*text);
      if (!m) return std::nullopt;
      return std::string(m->group(1));
    }
    case BlueprintKind::Laravel: return read_composer_installed(project, "laravel/framework");
    case BlueprintKind::Drupal: return read_composer_installed(project, "drupal/core");
  }
  return std::nullopt;
}

std::optional<std::string> read_composer_installed(const fs::path& project, std::string_view package) {
  auto text = platform::read_file(project / "vendor" / "composer" / "installed.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  const json::Array* list = nullptr;
  if (doc->is_array()) {
    list = &doc->as_array();
  } else if (doc->is_object()) {
    const json::Value* packages = doc->find("packages");
    if (packages != nullptr && packages->is_array()) list = &packages->as_array();
  }
  if (list == nullptr) return std::nullopt;
  for (const json::Value& element : *list) {
    if (!element.is_object()) continue;
    const json::Value* name = element.find("name");
    if (name == nullptr || !name->is_string() || name->as_string() != package) continue;
    const json::Value* version = element.find("version");
    if (version == nullptr || !version->is_string()) return std::nullopt;
    std::string_view v = version->as_string();
    while (v.starts_with('v')) v.remove_prefix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::string trim_x_suffix(std::string_view version) {
  while (version.ends_with(".x")) version.remove_suffix(2);
  return std::string(version);
}

Status replace_project_file(const fs::path& file, std::string_view text) {
  static std::atomic<uint64_t> counter{0};
  const fs::path temp = file.parent_path() / fmt::format(".{}.quarvo-{}-{}.tmp", util::path_text(file.filename()),
                                                         platform::current_pid(), counter.fetch_add(1));
  Status written = platform::write_file_synced(temp, text);
  if (written) written = platform::rename_replacing(temp, file);
  if (!written) {
    std::error_code ec;
    fs::remove(temp, ec);
  }
  return written;
}

runtime::Task<StepOutcome> fetch_project_files(RunContext run) {
  const BlueprintPlan plan = run.plan();
  auto env = load_run_env(run);
  if (!env) co_return StepOutcome::failed(std::move(env.error()));
  const fs::path project = env->path;
  const std::string name(blueprint_display_name(plan.blueprint));

  if (detect_framework(plan.blueprint, project)) {
    const auto version = detect_site_version(plan.blueprint, project);
    set_installed_version(run, version);
    co_return StepOutcome::done(fmt::format("{} {} already in the project", name, version.value_or("")));
  }
  if (!project_folder_is_empty(project)) {
    co_return StepOutcome::failed(fmt::format("{} isn't empty (apart from .quarvo). {} needs an empty project folder.",
                                              util::path_text(project), name));
  }

  if (plan.blueprint == BlueprintKind::Wordpress) {
    const std::string& version = plan.input.version;
    const bool latest = version == "latest";
    const std::string file = latest ? std::string("wordpress-latest.zip") : fmt::format("wordpress-{}.zip", version);
    const std::string url = packages::endpoint_url(packages::Endpoint::WordpressDownloads,
                                                   latest ? std::string("/latest.zip") : "/" + file);
    const fs::path archive = packages::downloads_dir() / file;
    // The release's published sha1 is checked before the archive is kept, so nothing that
    // isn't the release ever reaches the web root.
    PublishedChecksum sha1{DigestKind::Sha1, url + ".sha1"};
    Status got = co_await download_tool_file(run, url, archive, std::move(sha1));
    if (!got) co_return StepOutcome::failed(std::move(got.error()));
    run.set_step("download", "running", std::string("Extracting"));
    auto unpack = [archive, public_dir = project / "public"]() { return archive::extract_zip(archive, public_dir, 1); };
    Status unpacked = co_await runtime::run_blocking(std::move(unpack));
    if (!unpacked) co_return StepOutcome::failed(fmt::format("Extracting WordPress failed: {}", unpacked.error()));
    std::error_code ec;
    fs::remove(archive, ec);
    fs::remove(digest_record_path(archive, DigestKind::Sha1), ec);
  } else {
    auto tool_job = [e = *env]() { return tool_env(e); };
    auto tool = co_await runtime::run_blocking(std::move(tool_job));
    if (!tool) co_return StepOutcome::failed(std::move(tool.error()));
    const fs::path scratch = project / ".quarvo" / "blueprint-tmp";
    remove_all_quietly(scratch);
    const bool drupal = plan.blueprint == BlueprintKind::Drupal;
    const std::string package = fmt::format("{}:^{}", drupal ? "drupal/recommended-project" : "laravel/laravel",
                                            trim_x_suffix(plan.input.version));
    run.set_step("download", "running", fmt::format("composer create-project {}", package));
    std::vector<std::string> args = {"create-project", package, util::path_text(scratch), "--prefer-dist",
                                     "--no-interaction", "--no-progress"};
    if (drupal) args.push_back("--no-install");
    StepCommand created_command = composer_command(run, *tool, project, args, "composer create-project");
    auto created = co_await run_step_command(std::move(created_command));
    if (!created) co_return StepOutcome::failed(std::move(created.error()));

    std::vector<fs::path> entries;
    {
      std::error_code ec;
      fs::directory_iterator it(scratch, ec);
      if (ec) co_return StepOutcome::failed(util::os_error_text(ec));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
      }
    }
    for (const fs::path& entry : entries) {
      const fs::path target = project / entry.filename();
      Status moved = move_entry(entry, target);
      for (int attempt = 1; !moved && attempt < kMoveAttempts; ++attempt) {
        co_await runtime::sleep_for(std::chrono::milliseconds(MOVE_RETRY_PAUSE_MS.load()));
        moved = move_entry(entry, target);
      }
      if (!moved) {
        co_return StepOutcome::failed(
            fmt::format("Cannot move {} into the project: {}", util::path_text(entry), moved.error()));
      }
    }
    remove_all_quietly(scratch);

    if (drupal) {
      std::error_code ec;
      const fs::path web = project / "web";
      const fs::path pub = project / "public";
      if (fs::is_directory(fs::symlink_status(web, ec))) {
        if (fs::is_directory(fs::symlink_status(pub, ec))) {
          std::error_code rm;
          fs::remove(pub, rm);
          if (rm) co_return StepOutcome::failed(fmt::format("Cannot replace the empty public folder: {}", util::os_error_text(rm)));
        }
        std::error_code mv;
        fs::rename(web, pub, mv);
        if (mv) co_return StepOutcome::failed(fmt::format("Cannot rename web to public: {}", util::os_error_text(mv)));
      }
      const fs::path manifest = project / "composer.json";
      auto text = platform::read_file(manifest);
      if (!text) co_return StepOutcome::failed(fmt::format("Cannot read composer.json: {}", text.error()));
      std::string changed;
      const std::string_view from = "\"web/";
      for (size_t at = 0;;) {
        const size_t hit = text->find(from, at);
        if (hit == std::string::npos) {
          changed.append(*text, at);
          break;
        }
        changed.append(*text, at, hit - at);
        changed += "\"public/";
        at = hit + from.size();
      }
      Status wrote = replace_project_file(manifest, changed);
      if (!wrote) co_return StepOutcome::failed(fmt::format("Cannot write composer.json: {}", wrote.error()));

      run.set_step("download", "running", std::string("composer install"));
      StepCommand installed_command = 
          composer_command(run, *tool, project, {"install", "--no-interaction", "--no-progress"}, "composer install");
      auto installed = co_await run_step_command(std::move(installed_command));
      if (!installed) co_return StepOutcome::failed(std::move(installed.error()));
      run.set_step("download", "running", std::string("composer require drush/drush"));
      StepCommand drush_command = composer_command(
          run, *tool, project, {"require", "drush/drush", "--no-interaction", "--no-progress"},
          "composer require drush/drush");
      auto drush = co_await run_step_command(std::move(drush_command));
      if (!drush) co_return StepOutcome::failed(std::move(drush.error()));
    }
  }

  if (!detect_framework(plan.blueprint, project)) {
    co_return StepOutcome::failed(fmt::format("{} files are missing from the project after the download.", name));
  }
  const auto version = detect_site_version(plan.blueprint, project);
  set_installed_version(run, version);
  if (version) {
    run.change_run([&](BlueprintRun& r) {
      for (auto& step : r.steps) {
        if (step.id == "download") step.label = fmt::format("Download {} {}", name, *version);
      }
      return true;
    });
  }
  co_return StepOutcome::done(std::string(util::trim(fmt::format("{} {}", name, version.value_or("")))));
}

namespace testing {
void set_move_retry_pause(std::chrono::milliseconds pause) { MOVE_RETRY_PAUSE_MS.store(pause.count()); }
}  // namespace testing

}  // namespace quarvo::blueprints
