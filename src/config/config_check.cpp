#include "config/config_check.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/files.hpp"
#include "config/httpd_conf.hpp"
#include "config/nginx_conf.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "config/web_plan.hpp"
#include "json/write.hpp"
#include "packages/catalog.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "records/env_file.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::config {

namespace fs = std::filesystem;
using records::ServiceKind;

std::atomic<uint64_t> CONFIG_TEST_COUNTER{0};

namespace {

std::atomic<int64_t> WEB_LIMIT_SECONDS{10};
std::atomic<int64_t> PHP_LIMIT_SECONDS{15};

constexpr uint16_t kUntestedPort = 8080;

// The lines of a text: split at line feeds, a carriage return before one dropped.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (end == text.size()) break;
    at = end + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

// The text without the white space at its end.
std::string_view trim_end(std::string_view text) {
  const std::string_view both = util::trim(text);
  if (both.empty()) return {};
  return text.substr(0, static_cast<size_t>(both.data() - text.data()) + both.size());
}

// The last five lines of a log file, for an Nginx that failed without a word.
std::string log_tail(const fs::path& log) {
  auto text = platform::read_file(log);
  const std::string whole = text ? util::lossy_utf8(*text) : std::string();
  std::vector<std::string> lines;
  for_each_line(util::trim(whole), [&](std::string_view line) { lines.emplace_back(line); });
  if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
  return join_lines(lines);
}

// The prefix Nginx takes relative paths from: the project folder, ending in a slash.
std::string nginx_prefix(const fs::path& project) {
  std::string p = to_forward_slashes(project);
  if (!p.ends_with('/')) p.push_back('/');
  return p;
}

Result<fs::path> write_candidate(const fs::path& scratch, std::string_view name, std::string_view content) {
  const fs::path file = scratch / name;
  if (auto written = write_file_or_error(file, content); !written) return fail(written.error());
  return file;
}

runtime::Task<Result<ConfigCheckResult>> test_nginx(ConfigTarget target, std::string content) {
  auto dir = require_installed(target, "Nginx");
  if (!dir) co_return fail(std::move(dir.error()));
  auto made = make_test_dir(target.data_dir);
  if (!made) co_return fail(std::move(made.error()));
  const platform::RemovedAtEnd scratch(std::move(*made));

  auto site = write_candidate(scratch.path(), "site.conf", content);
  if (!site) co_return fail(std::move(site.error()));
  NginxConfInput in;
  in.port = target.service.port.value_or(kUntestedPort);
  in.domain = target.env.domain;
  in.site_file = *site;
  in.plan = web_plan(target.env.services, target.service);
  in.nginx_dir = *dir;
  in.base_dir = scratch.path();
  auto conf = write_nginx_conf(in);
  if (!conf) co_return fail(std::move(conf.error()));

  const fs::path project(target.env.path);
  const fs::path error_log = scratch.path() / "logs" / "error.log";
  std::vector<std::string> args = {"-p", nginx_prefix(project), "-c", to_forward_slashes(*conf),
                                   "-e", to_forward_slashes(error_log), "-t"};
  auto run = co_await run_with_timeout(*target.executable, std::move(args), {}, project, config_test_limits().web);
  if (!run) co_return fail(std::move(run.error()));

  ConfigCheckResult result;
  result.ok = run->exit_code == 0;
  std::string text = run->stderr_text + "\n" + run->stdout_text;
  if (!result.ok && util::trim(text).empty()) text = log_tail(error_log);
  text = replace_path_in_output(text, *site, ".quarvo/nginx/site.conf");
  result.output = join_lines(nginx_test_lines(text));
  if (result.output.empty()) result.output = result.ok ? "nginx -t: syntax is ok" : "nginx -t failed";
  co_return result;
}

runtime::Task<Result<ConfigCheckResult>> test_apache(ConfigTarget target, std::string content) {
  auto dir = require_installed(target, "Apache");
  if (!dir) co_return fail(std::move(dir.error()));
  if (vc_runtime_missing()) co_return fail(apache_runtime_message());
  auto made = make_test_dir(target.data_dir);
  if (!made) co_return fail(std::move(made.error()));
  const platform::RemovedAtEnd scratch(std::move(*made));

  auto site = write_candidate(scratch.path(), "site.conf", content);
  if (!site) co_return fail(std::move(site.error()));
  const fs::path httpd = *target.executable;
  const fs::path project(target.env.path);
  HttpdConfInput in;
  in.port = target.service.port.value_or(kUntestedPort);
  in.domain = target.env.domain;
  in.plan = web_plan_for_server(target.env.services, target.service);
  in.project_dir = project;
  in.doc_root = resolve_doc_root(project, in.plan.doc_root);
  in.site_file = *site;
  in.server_root = httpd.parent_path().has_relative_path() ? httpd.parent_path().parent_path() : fs::path();
  in.base_dir = scratch.path();
  // Asking the binary what it has built in blocks (it runs Apache once per binary).
  auto ask_build = [httpd] { return apache_build(httpd); };
  in.build = co_await runtime::run_blocking(std::move(ask_build));
  auto conf = write_httpd_conf(in);
  if (!conf) co_return fail(std::move(conf.error()));

  auto args = httpd_args(*conf, httpd, std::string("-t"));
  auto run = co_await run_with_timeout(httpd, std::move(args), {}, project, config_test_limits().web);
  if (!run) co_return fail(std::move(run.error()));

  ConfigCheckResult result;
  result.ok = run->exit_code == 0;
  const std::string text = run->stderr_text + "\n" + run->stdout_text;
  std::vector<fs::path> site_files = {*site};
  site_files.push_back(project_config_path(project, ServiceKind::Apache).value_or(fs::path()));
  result.output = explain_apache_failure(text, run->exit_code, site_files);
  if (result.output.empty()) result.output = result.ok ? "httpd -t: Syntax OK" : "httpd -t failed";
  co_return result;
}

// What PHP prints when a setting doesn't take: a test that shows any of these failed, even when
// PHP went on and printed "ok".
constexpr std::string_view kPhpTroubleWords[] = {"syntax error", "Warning",      "Unknown",
                                                 "Unable to load", "Fatal error", "Parse error"};

runtime::Task<Result<ConfigCheckResult>> test_php(ConfigTarget target, std::string content) {
  auto php = find_php_exe(target);
  if (!php) co_return fail(std::move(php.error()));
  auto dir = require_installed(target, "PHP");
  if (!dir) co_return fail(std::move(dir.error()));
  auto ready_ini = [target, php_dir = *dir, exe = *php] { return php_ini_path(target, php_dir, exe); };
  auto ini = co_await runtime::run_blocking(std::move(ready_ini));
  if (!ini) co_return fail(std::move(ini.error()));
  auto made = make_test_dir(target.data_dir);
  if (!made) co_return fail(std::move(made.error()));
  const platform::RemovedAtEnd scratch(std::move(*made));
  auto overrides = write_candidate(scratch.path(), "overrides.ini", content);
  if (!overrides) co_return fail(std::move(overrides.error()));

  // The generated php.ini, then the candidate as the only file of the scan folder: the order in
  // which a started service reads the generated file and the project's.
  std::vector<std::string> args = {"-c", util::path_text(*ini), "-d", "display_startup_errors=1",
                                   "-d", "display_errors=stderr", "-d", "log_errors=0",
                                   "-r", "echo 'ok';"};
  std::vector<EnvChange> env = {{"PHP_INI_SCAN_DIR", util::path_text(scratch.path())}, {"PHPRC", std::nullopt}};
  const fs::path project(target.env.path);
  auto run = co_await run_with_timeout(*php, std::move(args), std::move(env), project, config_test_limits().php);
  if (!run) co_return fail(std::move(run.error()));

  std::string_view shown = util::trim(run->stdout_text);
  if (shown.ends_with("ok")) shown.remove_suffix(2);
  std::string text = run->stderr_text + "\n" + std::string(shown);

  bool clean = true;
  for (std::string_view word : kPhpTroubleWords) {
    if (text.find(word) != std::string::npos) clean = false;
  }
  const std::string_view printed = trim_end(run->stdout_text);
  ConfigCheckResult result;
  result.ok = clean && run->exit_code == 0 && printed.size() >= 2 && printed.ends_with("ok");

  text = replace_path_in_output(text, *overrides, ".quarvo/php/overrides.ini");
  text = replace_path_in_output(text, scratch.path(), ".quarvo/php");
  result.output = join_lines(php_test_lines(text));
  if (result.output.empty()) {
    result.output = result.ok ? "PHP loads these settings without errors" : "PHP failed to load these settings";
  }
  co_return result;
}

}  // namespace

Result<ConfigTarget> find_env_service(const std::string& env_id, const std::string& service_id) {
  auto env = records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
  if (!env) return fail(std::move(env.error()));
  const records::ServiceConfig* found = nullptr;
  for (const auto& s : env->services) {
    if (s.id == service_id) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return fail(fmt::format("Service not found: {}", service_id));
  if (found->kind != ServiceKind::Php && found->kind != ServiceKind::Nginx && found->kind != ServiceKind::Apache) {
    return fail("This service has no config file.");
  }
  ConfigTarget target;
  target.service = *found;
  target.data_dir = records::service_data_dir(env->id, found->id);
  if (!found->catalog_id.empty()) target.executable = packages::package_bin_path(found->catalog_id);
  target.env = std::move(*env);
  return target;
}

Result<fs::path> require_installed(const ConfigTarget& target, std::string_view label) {
  if (target.executable) return target.executable->parent_path();
  const std::string named = target.service.catalog_id.empty() ? util::ascii_lower(label) : target.service.catalog_id;
  return fail(fmt::format("{} isn't installed ({}). Install it from Packages to check this config.", label, named));
}

Result<fs::path> find_php_exe(const ConfigTarget& target) {
  auto dir = require_installed(target, "PHP");
  if (!dir) return fail(std::move(dir.error()));
  const std::string file = platform::executable_file_name("php.exe");
  const fs::path php = *dir / file;
  std::error_code ec;
  (void)fs::status(php, ec);
  if (ec || !fs::exists(php, ec)) return fail(fmt::format("{} not found in {}", file, util::path_text(*dir)));
  return php;
}

Result<fs::path> php_ini_path(const ConfigTarget& target, const fs::path& php_dir, const fs::path& php_exe) {
  const fs::path ini = target.data_dir / "php.ini";
  std::error_code ec;
  if (fs::exists(ini, ec)) return ini;
  auto rendered = prepare_php_ini(target.env, target.service, php_dir, target.data_dir,
                                  php_compiled_modules(php_exe));
  if (!rendered) return fail(std::move(rendered.error()));
  return rendered->path;
}

Result<fs::path> make_test_dir(const fs::path& data_dir) {
  const uint64_t n = CONFIG_TEST_COUNTER.fetch_add(1);
  const fs::path dir = data_dir / fmt::format("config-test-{}-{}", platform::current_pid(), n);
  if (auto made = create_dir_or_error(dir); !made) return fail(made.error());
  return dir;
}

std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
  std::vector<std::string> block = platform::environment_block();
  for (const auto& [name, value] : changes) {
    block = platform::with_variable(std::move(block), name,
                                    value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  return block;
}

runtime::Task<Result<RunOutput>> run_with_timeout(fs::path program, std::vector<std::string> args,
                                                  std::vector<EnvChange> env, fs::path cwd,
                                                  std::chrono::seconds limit) {
  platform::Command command;
  command.program = program;
  command.args = std::move(args);
  std::error_code ec;
  if (fs::is_directory(cwd, ec)) command.cwd = cwd;
  command.env = environment_with(env);

  // The limit is kept by the blocking call itself: it kills the program's tree when it passes.
  auto job = [command = std::move(command), limit] {
    return platform::run_captured(command, limit, kRunOutputBound);
  };
  auto run = co_await runtime::run_blocking(std::move(job));
  if (!run) {
    // The platform's sentence names the program already ("Couldn't start <program>: <system's
    // text>"); this one names it once, with the system's text after it.
    std::string_view why = run.error();
    const std::string named = fmt::format("Couldn't start {}: ", util::path_text(program));
    if (why.starts_with(named)) why.remove_prefix(named.size());
    co_return fail(fmt::format("Cannot run {}: {}", util::path_text(program), why));
  }
  if (!run->finished) {
    co_return fail(fmt::format("{} didn't finish within {}s", util::path_text(program.filename()), limit.count()));
  }
  RunOutput out;
  out.stdout_text = util::lossy_utf8(run->out);
  out.stderr_text = util::lossy_utf8(run->err);
  out.exit_code = run->exit_code;
  co_return out;
}

std::string replace_path_in_output(std::string_view text, const fs::path& path, std::string_view replacement) {
  const std::string needle = to_forward_slashes(path);
  if (needle.empty()) return std::string(text);
  std::string slashed(text);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t found = slashed.find(needle, at);
    if (found == std::string::npos) break;
    out.append(text.substr(at, found - at));
    out.append(replacement);
    at = found + needle.size();
  }
  out.append(text.substr(at));
  return out;
}

std::vector<std::string> nginx_test_lines(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = util::trim(raw);
    if (line.empty()) return;
    for (std::string_view noise : {"syntax is ok", "test is successful", "test failed"}) {
      if (line.find(noise) != std::string_view::npos) return;
    }
    if (line.starts_with("nginx: ")) line.remove_prefix(7);
    out.emplace_back(line);
  });
  return out;
}

std::vector<std::string> php_test_lines(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view raw) {
    std::string line = replace_all(util::trim(raw), " in Unknown on line 0", "");
    line = replace_all(line, "PHP:  ", "PHP: ");
    if (!line.empty()) out.push_back(std::move(line));
  });
  return out;
}

std::string config_check_json(const ConfigCheckResult& r) {
  json::Ordered o = json::Ordered::object();
  o["ok"] = r.ok;
  o["saved"] = r.saved;
  o["output"] = r.output;
  o["restartNeeded"] = r.restart_needed;
  return json::compact(o);
}

void set_config_test_limits(ConfigTestLimits limits) {
  WEB_LIMIT_SECONDS.store(limits.web.count());
  PHP_LIMIT_SECONDS.store(limits.php.count());
}

ConfigTestLimits config_test_limits() {
  return {std::chrono::seconds(WEB_LIMIT_SECONDS.load()), std::chrono::seconds(PHP_LIMIT_SECONDS.load())};
}

runtime::Task<Result<ConfigCheckResult>> test_config(ConfigTarget target, std::string content) {
  switch (target.service.kind) {
    case ServiceKind::Nginx:
      co_return co_await test_nginx(std::move(target), std::move(content));
    case ServiceKind::Apache:
      co_return co_await test_apache(std::move(target), std::move(content));
    case ServiceKind::Php:
      co_return co_await test_php(std::move(target), std::move(content));
    default:
      co_return fail("This service has no config file.");
  }
}

}  // namespace quarvo::config
