#include "process/launch_plan.hpp"

#include <atomic>
#include <mutex>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "json/value.hpp"
#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "process/launchers.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

using records::ServiceKind;

namespace {

bool shell_safe(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

constexpr uint16_t kDefaultSmtpPort = 1025;

// The SMTP port the mail catcher stored at its last start ("smtp_port" in its tool folder).
std::optional<uint16_t> read_smtp_port() {
  auto text = platform::read_file(core::data_root() / "tools" / "mailpit" / "smtp_port");
  if (!text) return std::nullopt;
  const std::string_view digits = util::trim(*text);
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

std::vector<MailVar> stored_mail_env_vars() {
  if (packages::installed_for_kind(ServiceKind::Mailpit).empty()) return {};
  const std::string port = std::to_string(read_smtp_port().value_or(kDefaultSmtpPort));
  return {{"MAIL_MAILER", "smtp"},   {"MAIL_HOST", "127.0.0.1"}, {"MAIL_PORT", port},
          {"MAIL_ENCRYPTION", "null"}, {"MAIL_USERNAME", "null"}, {"MAIL_PASSWORD", "null"},
          {"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", port}};
}

std::atomic<MailEnvSource> MAIL_ENV_SOURCE{nullptr};

std::mutex PLAN_GATE_LOCK;
std::function<void()> PLAN_GATE;

void pass_plan_gate() {
  std::function<void()> gate;
  {
    std::lock_guard lock(PLAN_GATE_LOCK);
    gate = PLAN_GATE;
  }
  if (gate) gate();
}

bool names_match(std::string_view a, std::string_view b) {
  return platform::kVariableNamesIgnoreCase ? util::ascii_iequals(a, b) : a == b;
}

bool holds_name_ignoring_case(const records::StringMap& map, std::string_view name) {
  for (const auto& [k, v] : map) {
    if (util::ascii_iequals(k, name)) return true;
  }
  return false;
}

// What every path to a plan needs before the kinds part: the package, the environment, the
// project folder. Reads files, so it runs on the blocking pool.
struct Prepared {
  std::optional<std::filesystem::path> executable;
  std::filesystem::path package_dir;
  EnvMap environment;
};

Result<Prepared> prepare(const records::Environment& env, const records::ServiceConfig& service) {
  pass_plan_gate();
  if (service.kind == ServiceKind::Phpmyadmin) return fail("phpMyAdmin is a shared tool. Open it from the sidebar.");
  if (service.kind == ServiceKind::Mailpit) return fail("Mailpit is a shared tool. Open it from the sidebar.");
  Prepared out;
  if (!service.catalog_id.empty()) out.executable = packages::package_bin_path(service.catalog_id);
  if (out.executable) out.package_dir = out.executable->parent_path();
  if (service.kind != ServiceKind::Custom && !out.executable) {
    if (service.catalog_id.empty()) {
      return fail(fmt::format("Package {} isn't installed. Install it from Packages.",
                              records::service_kind_name(service.kind)));
    }
    return fail(packages::package_missing_text(service.catalog_id, service.kind));
  }
  out.environment = process_environment(env, service, out.package_dir, inherited_environment());
  return out;
}

bool runs_own_command(ServiceKind kind) {
  return kind == ServiceKind::Node || kind == ServiceKind::Php || kind == ServiceKind::Python ||
         kind == ServiceKind::Custom;
}

}  // namespace

LaunchPlan single_spec_plan(LaunchSpec spec) {
  LaunchPlan plan;
  plan.specs.push_back(std::move(spec));
  return plan;
}

std::string quote_shell_arg(std::string_view text) {
  bool safe = true;
  for (const char c : text) safe = safe && shell_safe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

LaunchSpec build_launch_spec(std::string cwd, const EnvMap& env, std::string_view program,
                             const std::vector<std::string>& args, std::optional<uint16_t> ready_port) {
  std::string line = quote_shell_arg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quote_shell_arg(a);
  }
  return LaunchSpec{std::move(line), {}, std::move(cwd), env, ready_port, std::nullopt, true, std::nullopt};
}

LaunchSpec plain_spec(std::string cwd, const EnvMap& env, const std::filesystem::path& executable,
                      std::vector<std::string> args, std::optional<uint16_t> ready_port) {
  return LaunchSpec{executable.string(), std::move(args), std::move(cwd), env, ready_port, std::nullopt, false,
                    std::nullopt};
}

std::filesystem::path tools_bin_dir() { return core::data_root() / "tools" / "bin"; }

std::map<std::string, std::string> read_package_scripts(const std::filesystem::path& project) {
  std::map<std::string, std::string> out;
  auto text = platform::read_file(project / "package.json");
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc) return out;
  const json::Value* scripts = doc->find("scripts");
  if (scripts == nullptr || !scripts->is_object()) return out;
  for (const auto& [name, value] : scripts->as_object()) {
    if (value.is_string()) out.insert_or_assign(name, value.as_string());
  }
  return out;
}

std::string executable_stem(const std::filesystem::path& path) {
  std::string name = util::ascii_lower(path.filename().string());
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

void set_mail_env_source(MailEnvSource source) { MAIL_ENV_SOURCE.store(source); }

std::vector<MailVar> mail_env_vars() {
  const MailEnvSource source = MAIL_ENV_SOURCE.load();
  return source != nullptr ? source() : stored_mail_env_vars();
}

EnvMap inherited_environment() {
  EnvMap out;
  for (const auto& entry : platform::environment_block()) {
    const size_t eq = entry.find('=');
    // "=C:=C:\..." style entries and entries without a value sign carry no variable.
    if (eq == std::string::npos || eq == 0) continue;
    out.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

EnvMap process_environment(const records::Environment& env, const records::ServiceConfig& service,
                           const std::filesystem::path& package_dir, EnvMap inherited) {
  EnvMap out = std::move(inherited);
  for (auto& [name, value] : mail_env_vars()) {
    // A user's own mail variable, in any letter case, wins over the generated one.
    if (holds_name_ignoring_case(env.env_vars, name) || holds_name_ignoring_case(service.env, name)) continue;
    std::erase_if(out, [&](const auto& entry) { return util::ascii_iequals(entry.first, name); });
    out.insert_or_assign(name, value);
  }
  for (const auto& [k, v] : env.env_vars) out.insert_or_assign(k, v);
  for (const auto& [k, v] : service.env) out.insert_or_assign(k, v);
  out.insert_or_assign("HOST", "127.0.0.1");
  out.insert_or_assign("QUARVO_ENV", env.slug);
  out.insert_or_assign("QUARVO_DOMAIN", env.domain);
  if (service.port) out.insert_or_assign("PORT", std::to_string(*service.port));

  std::vector<std::string> first;
  if (!package_dir.empty() && !package_dir.string().empty()) first.push_back(package_dir.string());
  const auto tools = tools_bin_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(tools, ec)) first.push_back(tools.string());
  std::string name(platform::kSearchPathVariable);
  std::string old;
  for (const auto& [k, v] : out) {
    if (names_match(k, platform::kSearchPathVariable)) {
      name = k;
      old = v;
      break;
    }
  }
  if (!old.empty()) first.push_back(old);
  std::string value;
  for (size_t i = 0; i < first.size(); ++i) {
    if (i > 0) value += platform::kPathListSeparator;
    value += first[i];
  }
  out.insert_or_assign(name, value);
  return out;
}

runtime::Task<Result<LaunchPlan>> build_launch_plan(records::Environment env, records::ServiceConfig service,
                                                    std::vector<std::string>& notes) {
  auto work = [&env, &service] { return prepare(env, service); };
  auto prepared = co_await runtime::run_blocking(std::move(work));
  if (!prepared) co_return fail(std::move(prepared.error()));

  const std::string command(util::trim(service.command.value_or("")));
  const std::vector<std::string> args = service.args.value_or(std::vector<std::string>{});
  if (!command.empty() && runs_own_command(service.kind)) {
    // The command is one token: it names the program; its arguments are the service's args. A
    // custom service's command that names its package's own program runs that very file.
    std::string program = command;
    if (service.kind == ServiceKind::Custom && prepared->executable &&
        util::ascii_lower(command) == executable_stem(*prepared->executable)) {
      program = prepared->executable->string();
    }
    co_return single_spec_plan(build_launch_spec(env.path, prepared->environment, program, args, service.port));
  }
  if (service.kind == ServiceKind::Custom) co_return fail("No command configured for this service");

  const LauncherRow* row = find_launcher(service.kind);
  if (row == nullptr) {
    co_return fail(fmt::format("{} services can't be started by this build yet.",
                               packages::kind_display_name(service.kind)));
  }
  LaunchContext ctx{std::move(env), std::move(service), std::move(prepared->executable),
                    std::move(prepared->package_dir), std::move(prepared->environment), {}, &notes};
  ctx.cwd = ctx.env.path;
  auto plan = co_await row->launch(ctx);
  if (plan) plan->clean_stop = row->clean_stop;
  co_return plan;
}

namespace testing {
void set_plan_gate(std::function<void()> gate) {
  std::lock_guard lock(PLAN_GATE_LOCK);
  PLAN_GATE = std::move(gate);
}
}  // namespace testing

}  // namespace quarvo::process
