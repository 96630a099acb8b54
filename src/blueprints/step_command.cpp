#include "blueprints/step_command.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "blueprints/runs.hpp"
#include "config/project_files.hpp"
#include "core/data_root.hpp"
#include "packages/catalog.hpp"
#include "platform/child_process.hpp"
#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "process/launch_plan.hpp"
#include "records/env_file.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;

namespace {

// What one command's runner shares with its two readers.
struct StepOutput {
  std::mutex lock;
  std::string captured;
  std::deque<std::string> kept;
};

const util::Regex& ansi_escape() {
  static const util::Regex re = util::Regex::fixed("\\x1b\\[[0-9;?]*[A-Za-z]|\\x1b\\][^\\x07]*\\x07");
  return re;
}

void take_line(const RunContext& run, const std::vector<std::string>& secrets, std::string_view stream,
               StepOutput& output, std::string_view raw) {
  std::string text = clean_output_line(raw);
  const bool blank = util::trim(text).empty();
  {
    std::lock_guard lock(output.lock);
    if (stream == "stdout" && output.captured.size() < kStdoutCaptureBound) {
      output.captured += text;
      output.captured += '\n';
    }
    if (!blank) {
      output.kept.push_back(text);
      while (output.kept.size() > kKeptLines) output.kept.pop_front();
    }
  }
  if (!blank) run.log_line(stream, mask_secrets(std::move(text), secrets));
}

// Reads one pipe to its end, line by line.
runtime::Task<void> pump_run_output(RunContext run, std::vector<std::string> secrets, std::string stream,
                                    std::shared_ptr<StepOutput> output, platform::OutputPipe pipe,
                                    std::shared_ptr<runtime::Event> done) {
  std::string pending;
  std::vector<char> buffer(kReaderBuffer);
  for (;;) {
    auto n = co_await pipe.read_some(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      take_line(run, secrets, stream, *output, std::string_view(pending).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(run, secrets, stream, *output, pending);
  done->set();
}

struct ExitState {
  std::optional<Result<platform::ChildExit>> exit;
  std::shared_ptr<runtime::Event> ended = runtime::Event::create();
};

runtime::Task<void> await_exit(platform::ChildProcess child, std::shared_ptr<ExitState> state) {
  auto r = co_await child.wait();
  state->exit = std::move(r);
  state->ended->set();
}

std::mutex INHERITED_LOCK;
std::optional<VariableMap>& inherited_override() {
  static std::optional<VariableMap> v;
  return v;
}

VariableMap inherited_variables() {
  {
    std::lock_guard lock(INHERITED_LOCK);
    if (inherited_override()) return *inherited_override();
  }
  VariableMap out;
  for (const std::string& entry : platform::environment_block()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// The modules PHP has built in ("php -n -m"), lower-cased; none when it can't be asked.
std::set<std::string> compiled_modules(const fs::path& php) {
  std::set<std::string> out;
  platform::Command cmd;
  cmd.program = php;
  cmd.args = {"-n", "-m"};
  auto r = platform::run_captured(cmd, std::chrono::seconds(10));
  if (!r || !r->finished) return out;
  bool in_php_modules = false;
  size_t start = 0;
  const std::string& text = r->out;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line(util::trim(std::string_view(text).substr(start, nl - start)));
    start = nl + 1;
    if (line == "[PHP Modules]") in_php_modules = true;
    else if (line.starts_with("[")) in_php_modules = false;
    else if (in_php_modules && !line.empty()) out.insert(util::ascii_lower(line));
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestMaskedSecret) continue;
    std::string out;
    size_t start = 0;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, start)) {
      out.append(text, start, at - start);
      out += kMask;
      start = at + secret.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string clean_output_line(std::string_view raw) {
  std::string text = util::lossy_utf8(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  std::string stripped;
  size_t at = 0;
  for (const util::RegexMatch& m : ansi_escape().find_all(text)) {
    const size_t begin = static_cast<size_t>(m.whole().data() - text.data());
    stripped.append(text, at, begin - at);
    at = begin + m.whole().size();
  }
  stripped.append(text, at, std::string::npos);
  const size_t cr = stripped.rfind('\r');
  if (cr != std::string::npos) stripped.erase(0, cr + 1);
  return stripped;
}

std::string echo_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = "$ " + util::path_text(program.filename());
  line += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    if (args[i].find(' ') != std::string::npos) line += '"' + args[i] + '"';
    else line += args[i];
  }
  return line;
}

runtime::Task<Result<std::string>> run_step_command(StepCommand command) {
  command.run.log(mask_secrets(echo_line(command.program, command.args), command.secrets));

  platform::ChildSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.cwd = command.cwd;
  for (const auto& [name, value] : command.env) spec.env.push_back(name + "=" + value);
  spec.stdin_data = command.stdin_text;
  auto child = platform::spawn_child(spec);
  if (!child) {
    std::string reason = child.error();
    const std::string prefix = spec.program.string() + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    co_return fail(fmt::format("Cannot run {}: {}", util::path_text(command.program), reason));
  }
  auto tree = child->tree();
  auto output = std::make_shared<StepOutput>();
  auto out_done = runtime::Event::create();
  auto err_done = runtime::Event::create();
  runtime::spawn(pump_run_output(command.run, command.secrets, "stdout", output, child->take_stdout(), out_done));
  runtime::spawn(pump_run_output(command.run, command.secrets, "stderr", output, child->take_stderr(), err_done));
  auto state = std::make_shared<ExitState>();
  runtime::spawn(await_exit(std::move(*child), state));

  // A limit too large for the clock becomes 30 years.
  const auto limit = command.time_limit > std::chrono::seconds(946'080'000) ? std::chrono::seconds(946'080'000)
                                                                            : command.time_limit;
  bool in_time = false;
  try {
    in_time = co_await runtime::with_time_limit(state->ended->wait(), limit);
  } catch (const std::exception&) {
    // Stopped (a quit, the run's environment removed): the tool's whole tree is killed before the
    // stop goes on up, so that nothing of it writes into the project afterwards. Here rather than
    // on the blocking pool: a stopped task can't wait for a job.
    if (runtime::is_cancellation(std::current_exception())) tree->signal(platform::TreeSignal::Kill);
    throw;
  }
  if (!in_time) {
    auto kill = [tree] { tree->signal(platform::TreeSignal::Kill); };
    co_await runtime::run_blocking(std::move(kill));
    co_await state->ended->wait();
    co_return fail(fmt::format("{} didn't finish within {} minutes and was stopped.", command.label,
                               command.time_limit.count() / 60));
  }
  if (!state->exit || !*state->exit) {
    co_return fail(fmt::format("{} failed: {}", command.label,
                               state->exit ? state->exit->error() : std::string("the wait ended without a result")));
  }
  const bool out_finished = co_await runtime::with_time_limit(out_done->wait(), std::chrono::seconds(5));
  const bool err_finished = co_await runtime::with_time_limit(err_done->wait(), std::chrono::seconds(5));
  (void)out_finished;
  (void)err_finished;
  std::string captured;
  std::vector<std::string> kept;
  {
    std::lock_guard lock(output->lock);
    captured = output->captured;
    kept.assign(output->kept.begin(), output->kept.end());
  }
  const platform::ChildExit& exit = **state->exit;
  const int code = exit.signal ? 128 + *exit.signal : exit.code;
  if (code == 0) co_return captured;
  if (kept.size() > kQuotedLines) kept.erase(kept.begin(), kept.end() - kQuotedLines);
  std::string quoted;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) quoted += '\n';
    quoted += kept[i];
  }
  co_return fail(mask_secrets(fmt::format("{} failed (exit {}):\n{}", command.label, code, quoted), command.secrets));
}

Result<records::ServiceConfig> env_service_of_kind(const std::vector<records::ServiceConfig>& services,
                                                   records::ServiceKind kind) {
  for (const auto& s : services) {
    if (s.kind == kind) return s;
  }
  return fail(util::ascii_lower(fmt::format("The environment has no {} service.", records::service_kind_name(kind))));
}

Result<ToolEnv> tool_env(const records::Environment& env) {
  auto php_service = env_service_of_kind(env.services, records::ServiceKind::Php);
  if (!php_service) return fail(std::move(php_service.error()));
  const auto php = packages::package_bin_path(php_service->catalog_id);
  if (!php) return fail(fmt::format("Package {} isn't installed.", php_service->catalog_id));
  const fs::path php_dir = php->parent_path();
  const fs::path data_dir = records::service_data_dir(env.id, php_service->id);
  auto rendered = config::prepare_php_ini(env, *php_service, php_dir, data_dir, compiled_modules(*php));
  if (!rendered) return fail(std::move(rendered.error()));

  VariableMap map = inherited_variables();
  const auto erase_any_case = [&map](std::string_view name) {
    for (auto it = map.begin(); it != map.end();) {
      if (util::ascii_iequals(it->first, name)) it = map.erase(it);
      else ++it;
    }
  };
  for (const auto& [name, value] : process::mail_env_vars()) {
    bool user_has = false;
    for (const auto& [k, v] : env.env_vars) user_has = user_has || util::ascii_iequals(k, name);
    if (user_has) continue;
    erase_any_case(name);
    map[name] = value;
  }
  for (const auto& [k, v] : env.env_vars) map[k] = v;
  const fs::path composer_home = core::data_root() / "tools" / "composer-home";
  {
    std::error_code ec;
    fs::create_directories(composer_home, ec);
  }
  map["PHP_INI_SCAN_DIR"] = util::path_text(fs::path(env.path) / ".quarvo" / "php");
  map["PHPRC"] = util::path_text(rendered->path);
  map["COMPOSER_HOME"] = util::path_text(composer_home);
  map["COMPOSER_NO_INTERACTION"] = "1";
  map["QUARVO_ENV"] = env.slug;
  map["QUARVO_DOMAIN"] = env.domain;

  std::string path_name = "PATH";
  for (const auto& [k, v] : map) {
    if (util::ascii_iequals(k, "path")) {
      path_name = k;
      break;
    }
  }
  std::vector<std::string> folders;
  if (!php_dir.empty()) folders.push_back(util::path_text(php_dir));
  const std::string tools = util::path_text(process::tools_bin_dir());
  if (!tools.empty()) folders.push_back(tools);
  std::string joined;
  auto head = platform::join_path_list(folders);
  if (head) joined = *head;
  if (auto it = map.find(path_name); it != map.end() && !it->second.empty()) {
    joined = joined.empty() ? it->second : joined + platform::kPathListSeparator + it->second;
  }
  map[path_name] = joined;
  return ToolEnv{*php, rendered->path, std::move(map)};
}

std::vector<std::string> php_command(const fs::path& php_ini, const std::vector<std::string>& tool_args) {
  std::vector<std::string> args = {"-c", util::path_text(php_ini)};
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  return args;
}

namespace testing {
void set_inherited_variables(std::optional<VariableMap> variables) {
  std::lock_guard lock(INHERITED_LOCK);
  inherited_override() = std::move(variables);
}
}  // namespace testing

}  // namespace quarvo::blueprints
