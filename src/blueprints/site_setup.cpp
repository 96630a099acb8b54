#include "blueprints/site_setup.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "blueprints/env_steps.hpp"
#include "blueprints/project_fetch.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/step_command.hpp"
#include "config/php_ini.hpp"
#include "core/proxy_control.hpp"
#include "packages/catalog.hpp"
#include "platform/files.hpp"
#include "process/launch_plan.hpp"
#include "tools/mailpit.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;
using records::ServiceKind;

const std::string_view kWordpressRewriteBlock =
    "# BEGIN WordPress\n"
    "<IfModule mod_rewrite.c>\n"
    "RewriteEngine On\n"
    "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\n"
    "RewriteBase /\n"
    "RewriteRule ^index\\.php$ - [L]\n"
    "RewriteCond %{REQUEST_FILENAME} !-f\n"
    "RewriteCond %{REQUEST_FILENAME} !-d\n"
    "RewriteRule . /index.php [L]\n"
    "</IfModule>\n"
    "# END WordPress\n";

uint16_t laravel_mail_port() { return tools::current_smtp_port(); }

namespace {

constexpr std::chrono::seconds kToolLimit{900};

bool plain_env_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '@' || c == '_';
}

std::optional<records::ServiceConfig> database_service(const records::Environment& env) {
  for (const auto& s : env.services) {
    if (s.kind == ServiceKind::Mysql || s.kind == ServiceKind::Postgres) return s;
  }
  return std::nullopt;
}

std::string db_connection(const records::ServiceConfig& db) {
  if (db.kind == ServiceKind::Postgres) return "pgsql";
  const auto entry = packages::find_catalog_entry(db.catalog_id);
  if (!entry) return "mariadb";
  if (util::ascii_lower(entry->name).find("maria") != std::string::npos) return "mariadb";
  if (util::ascii_lower(entry->bin_path).find("mariadb") != std::string::npos) return "mariadb";
  return "mysql";
}

// What both steps share of a run.
struct SiteContext {
  BlueprintPlan plan;
  records::Environment env;
  fs::path project;
};

StepCommand tool_command(const RunContext& run, const ToolEnv& tool, const fs::path& project,
                         std::vector<std::string> args, std::string label, std::vector<std::string> secrets) {
  StepCommand c;
  c.time_limit = kToolLimit;
  c.run = run;
  c.program = tool.php;
  c.args = php_command(tool.php_ini, args);
  c.cwd = project;
  c.env = tool.env;
  c.secrets = std::move(secrets);
  c.label = std::move(label);
  return c;
}

runtime::Task<Result<ToolEnv>> tool_env_for(const records::Environment& env) {
  auto job = [env]() { return tool_env(env); };
  co_return co_await runtime::run_blocking(std::move(job));
}

std::string wp_cli() { return util::path_text(process::tools_bin_dir() / "wp-cli.phar"); }

std::string site_title(const SiteContext& c) { return c.plan.input.site_title.value_or(c.env.name); }
std::string admin_user(const SiteContext& c) { return c.plan.input.admin_user.value_or("admin"); }
std::string admin_email(const SiteContext& c) {
  return c.plan.input.admin_email.value_or(fmt::format("admin@{}", c.env.domain));
}
std::string admin_password(const SiteContext& c) { return c.plan.input.admin_password.value_or(""); }

}  // namespace

std::string drush_site_install_config() {
  return fmt::format(
      "# Written by Quarvo for one drush site:install and removed when it ends. The values are\n"
      "# variables of the command's own environment, so no secret is an argument or lies here.\n"
      "command:\n"
      "  site:\n"
      "    install:\n"
      "      options:\n"
      "        db-url: '${{env.{}}}'\n"
      "        account-pass: '${{env.{}}}'\n",
      kDrushDbUrlVariable, kDrushAccountPassVariable);
}

std::string env_quote(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && plain_env_char(c);
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '$' || c == '\\') continue;
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  out += '"';
  return out;
}

std::string env_upsert(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto entry_of = [&](std::string_view line, std::string_view key) {
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    while (i < line.size() && line[i] == '#') ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (line.substr(i, key.size()) != key) return false;
    i += key.size();
    while (i < line.size() && is_blank(line[i])) ++i;
    return i < line.size() && line[i] == '=';
  };
  for (const auto& [key, value] : pairs) {
    bool replaced = false;
    for (std::string& line : lines) {
      if (entry_of(line, key)) {
        line = fmt::format("{}={}", key, value);
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(fmt::format("{}={}", key, value));
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

Result<SiteContext> site_context(const RunContext& run) {
  auto env = load_run_env(run);
  if (!env) return fail(std::move(env.error()));
  fs::path project = env->path;
  return SiteContext{run.plan(), std::move(*env), std::move(project)};
}

}  // namespace

runtime::Task<StepOutcome> run_configure_step(RunContext run) {
  auto ctx = site_context(run);
  if (!ctx) co_return StepOutcome::failed(std::move(ctx.error()));
  const auto url = ctx->plan.site_url ? Result<std::string>(*ctx->plan.site_url) : core::env_url(ctx->env.domain);
  if (!url) co_return StepOutcome::failed(url.error());
  const std::string site_url = *url;
  run.change_plan([&](BlueprintPlan& plan) { plan.site_url = site_url; });
  const auto db = database_service(ctx->env);
  if (!db) co_return StepOutcome::failed("The environment has no database service.");
  if (ctx->plan.blueprint == BlueprintKind::Drupal) {
    co_return StepOutcome::skipped(std::string("Nothing to do: drush site:install writes settings.php"));
  }
  const uint16_t port = db->port.value_or(0);
  const std::vector<std::string> secrets = {ctx->plan.db_password};

  if (ctx->plan.blueprint == BlueprintKind::Wordpress) {
    auto tool = co_await tool_env_for(ctx->env);
    if (!tool) co_return StepOutcome::failed(std::move(tool.error()));
    const std::string path_arg = fmt::format("--path={}", util::path_text(ctx->project / "public"));
    StepCommand created_command = tool_command(
        run, *tool, ctx->project,
        {wp_cli(), "config", "create", fmt::format("--dbname={}", ctx->plan.db_name),
         fmt::format("--dbuser={}", ctx->plan.db_user), "--prompt=dbpass",
         fmt::format("--dbhost=127.0.0.1:{}", port), "--skip-check", "--force", path_arg},
        "wp config create", secrets);
    // The password goes in on standard input (WP-CLI's prompt), not where the process table shows it.
    created_command.stdin_text = ctx->plan.db_password + "\n";
    auto created = co_await run_step_command(std::move(created_command));
    if (!created) co_return StepOutcome::failed(std::move(created.error()));
    StepCommand set_command = tool_command(
        run, *tool, ctx->project, {wp_cli(), "config", "set", "FS_METHOD", "direct", "--type=constant", path_arg},
        "wp config set", secrets);
    auto set = co_await run_step_command(std::move(set_command));
    if (!set) co_return StepOutcome::failed(std::move(set.error()));
    co_return StepOutcome::done(std::string("wp-config.php written"));
  }

  // Laravel.
  std::string text;
  auto env_text = platform::read_file(ctx->project / ".env");
  if (env_text) {
    text = std::move(*env_text);
  } else {
    auto example = platform::read_file(ctx->project / ".env.example");
    if (example) text = std::move(*example);
  }
  const std::string connection = db_connection(*db);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"APP_NAME", env_quote(ctx->env.name)},
      {"APP_ENV", "local"},
      {"APP_DEBUG", "true"},
      {"APP_URL", site_url},
      {"DB_CONNECTION", connection},
      {"DB_HOST", "127.0.0.1"},
      {"DB_PORT", std::to_string(port)},
      {"DB_DATABASE", ctx->plan.db_name},
      {"DB_USERNAME", ctx->plan.db_user},
      {"DB_PASSWORD", ctx->plan.db_password},
      {"MAIL_MAILER", "smtp"},
      {"MAIL_HOST", "127.0.0.1"},
      {"MAIL_PORT", std::to_string(laravel_mail_port())},
  };
  Status wrote = replace_project_file(ctx->project / ".env", env_upsert(text, entries));
  if (!wrote) co_return StepOutcome::failed(fmt::format("Cannot write .env: {}", wrote.error()));
  auto tool = co_await tool_env_for(ctx->env);
  if (!tool) co_return StepOutcome::failed(std::move(tool.error()));
  StepCommand key_command = tool_command(run, *tool, ctx->project,
                                                    {"artisan", "key:generate", "--force", "--no-interaction"},
                                                    "php artisan key:generate", secrets);
  auto key = co_await run_step_command(std::move(key_command));
  if (!key) co_return StepOutcome::failed(std::move(key.error()));
  co_return StepOutcome::done(fmt::format(".env: {} on 127.0.0.1:{}, mail to 127.0.0.1:{}", connection, port,
                                          laravel_mail_port()));
}

runtime::Task<StepOutcome> run_install_step(RunContext run) {
  auto ctx = site_context(run);
  if (!ctx) co_return StepOutcome::failed(std::move(ctx.error()));
  const auto url = ctx->plan.site_url ? Result<std::string>(*ctx->plan.site_url) : core::env_url(ctx->env.domain);
  if (!url) co_return StepOutcome::failed(url.error());
  const std::string site_url = *url;
  const auto db = database_service(ctx->env);
  if (!db) co_return StepOutcome::failed("The environment has no database service.");
  auto tool = co_await tool_env_for(ctx->env);
  if (!tool) co_return StepOutcome::failed(std::move(tool.error()));
  const uint16_t port = db->port.value_or(0);
  const std::vector<std::string> secrets = {ctx->plan.db_password, admin_password(*ctx)};

  switch (ctx->plan.blueprint) {
    case BlueprintKind::Laravel: {
      StepCommand migrated_command = tool_command(
          run, *tool, ctx->project, {"artisan", "migrate", "--force", "--no-interaction"}, "php artisan migrate",
          secrets);
      auto migrated = co_await run_step_command(std::move(migrated_command));
      if (!migrated) co_return StepOutcome::failed(std::move(migrated.error()));
      co_return StepOutcome::done(std::string("Migrations ran"));
    }
    case BlueprintKind::Wordpress: {
      const std::string path_arg = fmt::format("--path={}", util::path_text(ctx->project / "public"));
      // Any failure of the check means the core isn't installed yet.
      StepCommand installed_command = tool_command(
          run, *tool, ctx->project, {wp_cli(), "core", "is-installed", path_arg}, "wp core is-installed", secrets);
      auto installed = co_await run_step_command(std::move(installed_command));
      if (!installed) {
        StepCommand done_command = tool_command(
            run, *tool, ctx->project,
            {wp_cli(), "core", "install", fmt::format("--url={}", site_url), fmt::format("--title={}", site_title(*ctx)),
             fmt::format("--admin_user={}", admin_user(*ctx)), "--prompt=admin_password",
             fmt::format("--admin_email={}", admin_email(*ctx)), "--skip-email", path_arg},
            "wp core install", secrets);
        done_command.stdin_text = admin_password(*ctx) + "\n";
        auto done = co_await run_step_command(std::move(done_command));
        if (!done) co_return StepOutcome::failed(std::move(done.error()));
      }
      if (ctx->plan.web_kind == ServiceKind::Apache) {
        const fs::path htaccess = ctx->project / "public" / ".htaccess";
        std::string old = platform::read_file(htaccess).value_or("");
        if (old.find(kWordpressRewriteMarker) == std::string::npos) {
          std::string text = old;
          if (!text.empty() && !text.ends_with('\n')) text += '\n';
          text += kWordpressRewriteBlock;
          Status wrote = replace_project_file(htaccess, text);
          if (!wrote) {
            co_return StepOutcome::failed(fmt::format("Cannot write {}: {}", util::path_text(htaccess), wrote.error()));
          }
          run.log("Wrote .htaccess with WordPress's rewrite rules");
        }
      }
      StepCommand rewrite_command = tool_command(
          run, *tool, ctx->project, {wp_cli(), "rewrite", "structure", "/%postname%/", path_arg},
          "wp rewrite structure", secrets);
      auto rewrite = co_await run_step_command(std::move(rewrite_command));
      if (!rewrite) co_return StepOutcome::failed(std::move(rewrite.error()));
      co_return StepOutcome::done(fmt::format("Installed at {} (admin: {})", site_url, admin_user(*ctx)));
    }
    case BlueprintKind::Drupal: {
      const std::string driver = db->kind == ServiceKind::Postgres ? "pgsql" : "mysql";
      const std::string db_url = fmt::format("{}://{}:{}@127.0.0.1:{}/{}", driver, ctx->plan.db_user,
                                             ctx->plan.db_password, port, ctx->plan.db_name);
      const fs::path drush_php = ctx->project / "vendor" / "drush" / "drush" / "drush.php";
      const std::string drush = platform::path_exists(drush_php) ? util::path_text(drush_php) : "vendor/bin/drush";
      // The two secrets reach Drush through its environment, named by its configuration file.
      const fs::path config = ctx->project / fs::path(std::string(kDrushConfigFile));
      // Removed when the step ends, fails or is cancelled.
      const platform::RemovedAtEnd config_guard(config);
      Status made = platform::create_dirs(config.parent_path());
      if (made) made = platform::write_fresh_file(config, drush_site_install_config(), platform::FileAccess::OwnerOnly);
      if (!made) {
        co_return StepOutcome::failed(fmt::format("Cannot write {}: {}", util::path_text(config), made.error()));
      }
      StepCommand done_command = tool_command(
          run, *tool, ctx->project,
          {"-d", "memory_limit=-1", drush, fmt::format("--root={}", util::path_text(ctx->project / "public")),
           fmt::format("--config={}", util::path_text(config)), "site:install", "standard",
           fmt::format("--site-name={}", site_title(*ctx)), fmt::format("--site-mail={}", admin_email(*ctx)),
           fmt::format("--account-name={}", admin_user(*ctx)), fmt::format("--account-mail={}", admin_email(*ctx)),
           "--yes"},
          "drush site:install", secrets);
      done_command.env[std::string(kDrushDbUrlVariable)] = db_url;
      done_command.env[std::string(kDrushAccountPassVariable)] = admin_password(*ctx);
      auto done = co_await run_step_command(std::move(done_command));
      if (!done) co_return StepOutcome::failed(std::move(done.error()));
      co_return StepOutcome::done(fmt::format("Installed with the standard profile (admin: {})", admin_user(*ctx)));
    }
  }
  co_return StepOutcome::failed("Unknown blueprint");
}

}  // namespace quarvo::blueprints
