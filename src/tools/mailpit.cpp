#include "tools/mailpit.hpp"

#include <charconv>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "packages/catalog.hpp"
#include "config/files.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "process/crash_record.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "process/workers.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "tools/tool_process.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::tools {
namespace {

namespace fs = std::filesystem;
using records::ServiceKind;

constexpr uint16_t kDefaultSmtpPort = 1025;
constexpr uint16_t kFirstWebPort = 8025;
constexpr size_t kRestartsPerWindow = 3;
// The account of Mailpit's web interface, as its password file holds it: "quarvo:<password>".
constexpr std::string_view kUiUser = "quarvo:";

// Never destroyed: the thread that waits for Mailpit's exit, and the restart it schedules, may
// still reach them while the process ends.
ToolSlot& MAILPIT_SLOT = *new ToolSlot();
LastError& MAILPIT_LAST_ERROR = *new LastError();
StartLock& MAILPIT_START_LOCK = *new StartLock();
std::mutex MAILPIT_RESTARTS_LOCK;
std::deque<std::chrono::steady_clock::time_point>& MAILPIT_RESTARTS =
    *new std::deque<std::chrono::steady_clock::time_point>();

void report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The tests' view of the restarts (testing::set_restart_observer); never destroyed, as above.
std::mutex RESTART_OBSERVER_LOCK;
std::function<void(std::string_view)>& RESTART_OBSERVER = *new std::function<void(std::string_view)>();

void observe_restart(std::string_view step) {
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard hold(RESTART_OBSERVER_LOCK);
    observer = RESTART_OBSERVER;
  }
  if (observer) observer(step);
}

runtime::Task<Result<uint16_t>> start_mailpit_after(std::optional<uint64_t> stops_seen);

// A stop since the exit means nobody wants it back: the start counts every stop after the exit
// as its own (ToolStart), so one that lands while the restart waits (its pause, the start lock,
// the left-overs of a killed run) calls it off however late it comes, and a process it launched
// meanwhile is ended. The task is outside the program's task group: the quit's stop of Mailpit
// is what calls it off.
runtime::Task<void> restart_mailpit(uint64_t stops_at_exit) {
  co_await runtime::sleep_for(tool_timings().restart_pause);
  observe_restart("starting");
  auto started = co_await start_mailpit_after(stops_at_exit);
  if (!started && MAILPIT_SLOT.stops() == stops_at_exit) {
    report("[quarvo] couldn't restart Mailpit: " + started.error());
  }
  observe_restart("ended");
}

void watch_mailpit_exit(const Result<platform::ChildExit>& exit, uint32_t pid, const fs::path& log) {
  // Stopped, never recorded (a failed start), or replaced: nothing to say.
  const std::optional<uint64_t> forgotten = MAILPIT_SLOT.forget_exited(pid);
  if (!forgotten) return;
  const uint64_t stops = *forgotten;
  const std::string tail = process::tail_lines(log, 5);
  bool restart = false;
  {
    std::lock_guard lock(MAILPIT_RESTARTS_LOCK);
    const auto now = std::chrono::steady_clock::now();
    const auto window = tool_timings().restart_window;
    while (!MAILPIT_RESTARTS.empty() && now - MAILPIT_RESTARTS.front() >= window) MAILPIT_RESTARTS.pop_front();
    if (MAILPIT_RESTARTS.size() < kRestartsPerWindow) {
      MAILPIT_RESTARTS.push_back(now);
      restart = true;
    }
  }
  std::string message = trimmed(fmt::format("Mailpit stopped ({}). {}", exit_phrase(exit), tail));
  if (!restart) message += fmt::format(" Not restarting: it stopped {} times within a minute.", kRestartsPerWindow);
  report("[quarvo] " + message);
  MAILPIT_LAST_ERROR.set(message);
  if (restart) runtime::spawn(restart_mailpit(stops), "Mailpit restart");
}

void write_smtp_port(uint16_t port) {
  // A failure is ignored: the next start tries the port it finds there (or 1025) and moves on.
  (void)platform::write_file_synced(mailpit_dir() / "smtp_port", std::to_string(port));
}

// Steps after the start lock: the package, the folder, the ports, the process, readiness. A
// restart gives the count of stops at the exit it follows; any other start counts from now.
runtime::Task<Result<uint16_t>> start_new_mailpit(std::optional<uint64_t> stops_seen) {
  const auto installed = packages::installed_for_kind(ServiceKind::Mailpit);
  if (installed.empty()) co_return fail(std::string(kInstallMailpit));
  const auto& package = installed.front();
  // A Mailpit that a killed run left is ended first, so that its SMTP port is free again.
  co_await process::wait_for_left_overs();
  const fs::path dir = mailpit_dir();
  const fs::path logs = dir / "logs";
  const Status logs_made = config::create_dir_or_error(logs);
  if (!logs_made) co_return fail(logs_made.error());

  // The web interface's account: made once, then kept for every later start.
  const fs::path ui_auth = dir / "ui-auth";
  const auto secret = stored_secret(ui_auth, kUiUser);
  if (!secret) co_return fail(secret.error());

  uint16_t smtp = read_smtp_port().value_or(kDefaultSmtpPort);
  bool smtp_free = false;
  try {
    auto probe = [smtp] { return store::port_is_free(smtp); };
    smtp_free = co_await runtime::run_blocking(probe);
  } catch (...) {
    smtp_free = false;
  }
  // Both ports stay reserved until this start is over: in use by Mailpit then, or not needed. The
  // kept SMTP port is reserved before the web port is searched, so that the search (which may
  // begin at the same port, QUARVO_FIRST_PORT's or a kept port above 8025) never hands it out
  // a second time: Mailpit can't listen twice on one port, and every later start would keep it.
  store::TakenPorts taken;
  if (!smtp_free || !store::reserve_port(smtp)) smtp = store::allocate_ports(std::nullopt, 1, kDefaultSmtpPort);
  taken.add({smtp});
  const uint16_t web = store::allocate_ports(std::nullopt, 1, kFirstWebPort);
  taken.add({web});

  const fs::path log = logs / "mailpit.log";
  const std::vector<std::string> args = {"--smtp",
                                         fmt::format("127.0.0.1:{}", smtp),
                                         "--listen",
                                         fmt::format("127.0.0.1:{}", web),
                                         "--database",
                                         (dir / "mailpit.db").string(),
                                         "--smtp-auth-accept-any",
                                         "--smtp-auth-allow-insecure",
                                         "--disable-version-check",
                                         "--ui-auth-file",
                                         ui_auth.string()};
  // Whichever way this start ends without recording the process, the process ends with it.
  ToolStart start(MAILPIT_SLOT, package.entry.id, stops_seen.value_or(MAILPIT_SLOT.stops()));
  const std::string stopped_text = "Mailpit was stopped while it was starting.";
  if (start.stopped()) co_return fail(stopped_text);
  auto launched = launch_tool("mailpit", package.path, args, dir, platform::environment_block(), log, false,
                              "Couldn't start Mailpit: {}",
                              [log](const Result<platform::ChildExit>& exit, uint32_t pid) {
                                watch_mailpit_exit(exit, pid, log);
                              });
  if (!launched) co_return fail(std::move(launched.error()));
  ToolProcess mailpit = std::move(*launched);
  mailpit.catalog_id = package.entry.id;
  mailpit.smtp_port = smtp;
  mailpit.port = web;
  if (!start.launched(mailpit)) co_return fail(stopped_text);
  const Status recorded = co_await process::save_crash_record();
  if (!recorded) co_return fail(recorded.error());

  const ToolTimings t = tool_timings();
  const auto deadline = std::chrono::steady_clock::now() + t.ready_deadline;
  for (;;) {
    // A stop while it starts (a stop before an uninstall, the exit): the stop wins.
    if (start.stopped()) co_return fail(stopped_text);
    if (!mailpit.alive->load()) {
      co_return fail(trimmed(fmt::format("Mailpit exited during startup. {}", process::tail_lines(log, 8))));
    }
    const bool web_answers = co_await process::port_answers(web, t.connect_limit);
    if (web_answers) {
      const bool smtp_answers = co_await process::port_answers(smtp, t.connect_limit);
      if (smtp_answers) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      co_return fail(fmt::format("Mailpit didn't start listening on ports {}/{} within {}s.", smtp, web,
                                 std::chrono::duration_cast<std::chrono::seconds>(t.ready_deadline).count()));
    }
    co_await runtime::sleep_for(t.ready_pause);
  }
  if (!start.record()) co_return fail(stopped_text);
  if (read_smtp_port() != smtp) write_smtp_port(smtp);
  co_return web;
}

runtime::Task<void> restart_after_mailpit_install() {
  co_await start_mailpit_logged();
  const auto statuses = process::service_statuses();
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) {
    report(fmt::format("Quarvo: couldn't restart the PHP services after installing Mailpit: {}", envs.error()));
    co_return;
  }
  for (const auto& env : *envs) {
    for (const auto& service : env.services) {
      if (service.kind != ServiceKind::Php) continue;
      const auto status = statuses.find(service.id);
      if (status == statuses.end() || status->second.status != process::ServiceState::Running) continue;
      auto restarted = co_await process::restart_service(env.id, service.id);
      if (!restarted) {
        report(fmt::format("Quarvo: couldn't restart {} ({}) after installing Mailpit: {}", service.name, env.name,
                           restarted.error()));
      }
    }
  }
}

}  // namespace

fs::path mailpit_dir() { return core::data_root() / "tools" / "mailpit"; }

std::optional<uint16_t> read_smtp_port() {
  auto text = platform::read_file(mailpit_dir() / "smtp_port");
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  std::string_view digits = util::trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<std::pair<uint16_t, uint16_t>> mailpit_ports() {
  const auto live = MAILPIT_SLOT.live();
  if (!live) return std::nullopt;
  return std::pair{live->smtp_port, live->port};
}

uint16_t current_smtp_port() {
  if (const auto ports = mailpit_ports()) return ports->first;
  return read_smtp_port().value_or(kDefaultSmtpPort);
}

namespace {

runtime::Task<Result<uint16_t>> start_mailpit_after(std::optional<uint64_t> stops_seen) {
  const auto running = mailpit_ports();
  if (running) co_return running->second;
  co_await MAILPIT_START_LOCK.lock();
  StartLockHeld held(MAILPIT_START_LOCK);
  // A start that ran while this one waited answers for both.
  const auto started_meanwhile = mailpit_ports();
  if (started_meanwhile) co_return started_meanwhile->second;
  auto started = co_await start_new_mailpit(stops_seen);
  // A restart that a stop called off leaves the exit's message as the last error.
  const bool called_off = !started && stops_seen && MAILPIT_SLOT.stops() != *stops_seen;
  if (!called_off) MAILPIT_LAST_ERROR.set(started ? std::nullopt : std::optional<std::string>(started.error()));
  co_return started;
}

}  // namespace

runtime::Task<Result<uint16_t>> start_mailpit() { return start_mailpit_after(std::nullopt); }

void stop_mailpit() {
  end_tools(MAILPIT_SLOT.take_for_stop());
}

void stop_mailpit_if_from_package(std::string_view catalog_id) {
  end_tools(MAILPIT_SLOT.take_for_stop_if_from(catalog_id));
}

std::optional<std::string> mailpit_authorization() {
  const auto password = read_stored_secret(mailpit_dir() / "ui-auth", kUiUser);
  if (!password) return std::nullopt;
  return "Basic " + util::base64_encode(std::string(kUiUser) + *password);
}

std::optional<std::string> mailpit_last_error() { return MAILPIT_LAST_ERROR.get(); }

std::vector<std::pair<std::string, std::string>> mail_env_vars() {
  if (packages::installed_for_kind(ServiceKind::Mailpit).empty()) return {};
  const std::string port = std::to_string(current_smtp_port());
  return {{"MAIL_MAILER", "smtp"},     {"MAIL_HOST", "127.0.0.1"},  {"MAIL_PORT", port},
          {"MAIL_ENCRYPTION", "null"}, {"MAIL_USERNAME", "null"},   {"MAIL_PASSWORD", "null"},
          {"SMTP_HOST", "127.0.0.1"},  {"SMTP_PORT", port}};
}

runtime::Task<void> start_mailpit_logged() {
  if (packages::installed_for_kind(ServiceKind::Mailpit).empty()) co_return;
  auto started = co_await start_mailpit();
  if (!started) report("[quarvo] couldn't start Mailpit: " + started.error());
}

void restart_mailpit_if_added(std::string_view catalog_id) {
  const auto entry = packages::find_catalog_entry(catalog_id);
  if (!entry || entry->kind != ServiceKind::Mailpit) return;
  runtime::spawn(restart_after_mailpit_install(), "restart after installing Mailpit");
}

namespace testing {
void set_restart_observer(std::function<void(std::string_view step)> observer) {
  std::lock_guard hold(RESTART_OBSERVER_LOCK);
  RESTART_OBSERVER = std::move(observer);
}
}  // namespace testing

}  // namespace quarvo::tools
