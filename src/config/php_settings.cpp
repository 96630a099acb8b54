#include "config/php_settings.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "config/files.hpp"
#include "config/php_ini.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "net/http.hpp"
#include "packages/php_extensions.hpp"
#include "platform/child_process.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::config {

namespace fs = std::filesystem;

namespace {

std::string value_text(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return {};
    case json::Value::Type::Bool:
      return v.as_bool() ? "1" : "";
    case json::Value::Type::String:
      return v.as_string();
    default:
      return json::compact(json::to_ordered(v));
  }
}

int64_t access_bits(const json::Value* v) {
  if (v == nullptr) return 7;
  if (v->type() == json::Value::Type::Signed) return v->as_signed();
  if (v->type() == json::Value::Type::Unsigned &&
      v->as_unsigned() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->as_unsigned());
  }
  return 7;
}

std::string access_name(int64_t bits) {
  if ((bits & 7) == 7) return "all";
  if ((bits & 1) != 0) return "user";
  if ((bits & 2) != 0) return "perdir";
  return "system";
}

using ThreeRuns = std::tuple<Result<PhpIniMap>, Result<PhpIniMap>, Result<PhpIniMap>>;

// The three runs side by side, each under its own limit; `without` are the default run's leading
// arguments. The branches share this coroutine's strand, so that their bookkeeping never runs on
// two threads at once.
runtime::Task<ThreeRuns> read_three(PhpSettingsReader reader, std::string ini, std::string scan,
                                    std::vector<std::string> without, fs::path cwd) {
  using namespace asio::experimental::awaitable_operators;
  // g++ 12 can't keep a braced list's array in a coroutine frame: the argument lists are built first.
  std::vector<std::string> with_ini;
  with_ini.push_back("-c");
  with_ini.push_back(ini);
  auto effective = read_php_settings(reader, with_ini, scan, cwd);
  auto generated = read_php_settings(reader, with_ini, std::string(), cwd);
  auto defaults = read_php_settings(reader, without, std::nullopt, cwd);
  co_return co_await (std::move(effective) && std::move(generated) && std::move(defaults));
}

// The default run's arguments: no ini file, but the modules the product's builds have compiled
// in that every php.ini of this build loads, so that their settings count as PHP's own defaults
// there as they do in those builds. Blocking: the binary may be asked its modules.
std::vector<std::string> without_ini_args(const fs::path& php_dir, const fs::path& php) {
  std::vector<std::string> args = {"-n"};
  const auto built_in = packages::built_in_extension_files(list_php_extensions(php_dir), php_compiled_modules(php));
  if (built_in.empty()) return args;
  args.insert(args.end(), {"-d", "extension_dir=" + to_forward_slashes(php_dir / "ext")});
  for (const auto& name : built_in) args.insert(args.end(), {"-d", "extension=" + name});
  return args;
}

std::string file_text(const fs::path& file) {
  auto text = platform::read_file(file);
  return text ? util::lossy_utf8(*text) : std::string();
}

// Blocking: starts PHP's built-in server with the probe script as its router, its output into
// `log`; waits until it says its port, asks it once, then ends it. What it answered is the run's
// output; without an answer, its own output stands as the error output.
Result<RunOutput> ask_builtin_server(const PhpSettingsReader& reader, std::vector<std::string> args,
                                     std::vector<std::string> env, const fs::path& cwd, const fs::path& log,
                                     std::chrono::seconds limit) {
  platform::ChildSpec spec;
  spec.program = reader.program;
  spec.args = std::move(args);
  spec.args.insert(spec.args.end(), {"-S", "127.0.0.1:0", "-t", util::path_text(reader.script.parent_path()),
                                     util::path_text(reader.script)});
  std::error_code ec;
  if (fs::is_directory(cwd, ec)) spec.cwd = cwd;
  spec.env = std::move(env);
  spec.output_file = log;
  auto child = platform::spawn_child(spec);
  if (!child) {
    std::string_view why = child.error();
    const std::string named = util::path_text(reader.program) + ": ";
    if (why.starts_with(named)) why.remove_prefix(named.size());
    return fail(fmt::format("Cannot run {}: {}", util::path_text(reader.program), why));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> answer;
  std::optional<std::string> client_error;
  bool ended = false;
  while (!answer && !client_error && !ended && std::chrono::steady_clock::now() < deadline) {
    const std::optional<uint16_t> port = builtin_server_port(file_text(log));
    ended = !platform::process_alive(child->pid());
    if (port && !ended) {
      // Asked once it listens, within what is left of the limit.
      net::ClientOptions options;
      options.user_agent = "Quarvo";
      options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto client = net::Client::create(options);
      if (!client) {
        client_error = std::move(client.error());
        break;
      }
      net::Request request;
      request.url = fmt::format("http://127.0.0.1:{}/", *port);
      auto response = client->send_blocking(request);
      if (response) {
        answer = std::move(response->body);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child->tree()->signal(platform::TreeSignal::Kill);
  (void)child->wait_blocking();
  if (client_error) return fail(std::move(*client_error));
  RunOutput out;
  out.stderr_text = file_text(log);
  if (answer) {
    out.stdout_text = util::lossy_utf8(*answer);
    return out;
  }
  if (ended) return out;
  return fail(fmt::format("{} didn't answer within {}s", util::path_text(reader.program.filename()), limit.count()));
}

// Counts the built-in servers' log files, so that the runs that share a scratch folder keep
// their output apart.
std::atomic<uint64_t> SERVER_LOGS{0};

}  // namespace

Result<PhpIniMap> parse_php_settings(const RunOutput& run) {
  const std::string& out = run.stdout_text;
  const size_t marker = out.find(kPhpSettingsMarker);
  if (marker == std::string::npos) {
    return fail(fmt::format("PHP didn't print its settings:\n{}{}", util::trim(run.stderr_text), util::trim(out)));
  }
  const size_t from = marker + kPhpSettingsMarker.size();
  const size_t next = out.find(kPhpSettingsMarker, from);
  const std::string_view payload =
      util::trim(std::string_view(out).substr(from, next == std::string::npos ? std::string::npos : next - from));
  auto doc = json::parse(payload);
  if (!doc) return fail(fmt::format("Unexpected output from PHP: {}", doc.error()));
  if (!doc->is_object()) return fail("Unexpected output from PHP");
  PhpIniMap settings;
  for (const auto& [name, details] : doc->as_object()) {
    PhpIniValue v;
    if (details.is_object()) {
      const json::Value* value = details.find("local_value");
      if (value == nullptr) value = details.find("global_value");
      if (value != nullptr) v.value = value_text(*value);
      v.access = access_bits(details.find("access"));
    }
    settings[name] = std::move(v);
  }
  return settings;
}

Result<fs::path> find_php_cgi(const fs::path& package_dir, const fs::path& php) {
  fs::path cgi = package_dir / platform::executable_file_name("php-cgi.exe");
  std::error_code ec;
  if (!fs::exists(cgi, ec)) {
    return fail(fmt::format("php-cgi not found next to {} — this PHP build cannot run in FastCGI mode", php.string()));
  }
  return cgi;
}

Result<fs::path> write_php_settings_script(const fs::path& folder) {
  const fs::path file = folder / "quarvo-php-settings.php";
  if (auto written = write_file_or_error(file, fmt::format("<?php\n{}\n", kPhpSettingsScript)); !written) {
    return fail(written.error());
  }
  return file;
}

std::optional<uint16_t> builtin_server_port(std::string_view output) {
  constexpr std::string_view kAnnounced = "Development Server (http://127.0.0.1:";
  const size_t at = output.find(kAnnounced);
  if (at == std::string_view::npos) return std::nullopt;
  uint32_t port = 0;
  size_t i = at + kAnnounced.size();
  for (; i < output.size() && output[i] >= '0' && output[i] <= '9' && port <= 65535; ++i) port = port * 10 + (output[i] - '0');
  if (i >= output.size() || output[i] != ')' || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

runtime::Task<Result<PhpIniMap>> read_php_settings(PhpSettingsReader reader, std::vector<std::string> leading,
                                                   std::optional<std::string> scan_dir, fs::path cwd) {
  std::vector<EnvChange> env = {{"PHP_INI_SCAN_DIR", std::move(scan_dir)}, {"PHPRC", std::nullopt}};
  const std::chrono::seconds limit = config_test_limits().php;
  std::vector<std::string> args = std::move(leading);
  if (reader.api == PhpServerApi::Cgi) {
    // -C keeps the working folder; -q leaves out the CGI headers.
    args.insert(args.end(), {"-C", "-q", util::path_text(reader.script)});
    auto run = co_await run_with_timeout(reader.program, std::move(args), std::move(env), std::move(cwd), limit);
    if (!run) co_return fail(std::move(run.error()));
    co_return parse_php_settings(*run);
  }
  const fs::path log = reader.script.parent_path() / fmt::format("server-{}.log", SERVER_LOGS.fetch_add(1));
  auto ask = [reader, args = std::move(args), block = environment_with(env), cwd, log, limit]() mutable {
    return ask_builtin_server(reader, std::move(args), std::move(block), cwd, log, limit);
  };
  auto run = co_await runtime::run_blocking(std::move(ask));
  if (!run) co_return fail(std::move(run.error()));
  co_return parse_php_settings(*run);
}

std::set<std::string> override_keys(std::string_view text) {
  std::set<std::string> keys;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = util::trim(line.substr(0, eq));
    if (!name.empty()) keys.emplace(name);
  }
  return keys;
}

std::vector<PhpIniRow> php_ini_rows(const PhpIniMap& effective, const PhpIniMap& generated, const PhpIniMap& defaults,
                                    const std::set<std::string>& overridden) {
  const auto value_in = [](const PhpIniMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second.value;
  };
  std::vector<PhpIniRow> rows;
  rows.reserve(effective.size());
  for (const auto& [key, v] : effective) {
    PhpIniRow row;
    row.key = key;
    row.value = v.value;
    row.quarvo_value = value_in(generated, key);
    row.php_default = value_in(defaults, key);
    if (overridden.count(key) != 0 || row.value != row.quarvo_value) {
      row.source = "overrides";
    } else if (row.quarvo_value != row.php_default) {
      row.source = "quarvo";
    } else {
      row.source = "php";
    }
    row.access = access_name(v.access);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string php_ini_rows_json(const std::vector<PhpIniRow>& rows) {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : rows) {
    json::Ordered o = json::Ordered::object();
    o["key"] = r.key;
    o["value"] = r.value;
    o["quarvoValue"] = r.quarvo_value;
    o["phpDefault"] = r.php_default;
    o["source"] = r.source;
    o["access"] = r.access;
    list.push_back(std::move(o));
  }
  return json::compact(list);
}

runtime::Task<Result<std::string>> envs_php_ini(std::string env_id, std::string service_id) {
  auto target = find_env_service(env_id, service_id);
  if (!target) co_return fail(std::move(target.error()));
  if (target->service.kind != records::ServiceKind::Php) co_return fail("Only PHP services have PHP settings.");
  auto php = find_php_exe(*target);
  if (!php) co_return fail(std::move(php.error()));
  auto dir = require_installed(*target, "PHP");
  if (!dir) co_return fail(std::move(dir.error()));
  auto overrides = ensure_project_config_file(target->env, target->service);
  if (!overrides) co_return fail(std::move(overrides.error()));
  auto ready_ini = [t = *target, php_dir = *dir, exe = *php] {
    return std::make_pair(php_ini_path(t, php_dir, exe), without_ini_args(php_dir, exe));
  };
  auto [ini, without] = co_await runtime::run_blocking(std::move(ready_ini));
  if (!ini) co_return fail(std::move(ini.error()));

  // The service's own server API: php-cgi beside php for FastCGI workers, else PHP's built-in
  // server, each given the probe script from a scratch folder of the service's data.
  PhpSettingsReader reader;
  if (target->service.php && target->service.php->mode == "fastcgi") {
    auto cgi = find_php_cgi(*dir, *php);
    if (!cgi) co_return fail(std::move(cgi.error()));
    reader.program = std::move(*cgi);
  } else {
    reader.program = *php;
    reader.api = PhpServerApi::BuiltinServer;
  }
  auto made = make_test_dir(target->data_dir);
  if (!made) co_return fail(std::move(made.error()));
  const platform::RemovedAtEnd scratch(std::move(*made));
  auto script = write_php_settings_script(scratch.path());
  if (!script) co_return fail(std::move(script.error()));
  reader.script = *script;

  const fs::path project(target->env.path);
  auto runs = read_three(reader, util::path_text(*ini), util::path_text(overrides->parent_path()), std::move(without),
                         project);
  auto [effective, generated, defaults] =
      co_await asio::co_spawn(asio::make_strand(runtime::executor()), std::move(runs), asio::use_awaitable);
  if (!effective) co_return fail(std::move(effective.error()));
  if (!generated) co_return fail(std::move(generated.error()));
  if (!defaults) co_return fail(std::move(defaults.error()));

  auto text = platform::read_file(*overrides);
  const std::set<std::string> overridden = override_keys(text ? std::string_view(*text) : std::string_view());
  co_return php_ini_rows_json(php_ini_rows(*effective, *generated, *defaults, overridden));
}

}  // namespace quarvo::config
