#include "terminal/sessions.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "core/settings.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "process/crash_record.hpp"
#include "records/env_file.hpp"
#include "terminal/paths.hpp"
#include "terminal/shells.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::terminal {
namespace {

constexpr size_t kReadSize = 8192;
constexpr uint16_t kMinCols = 10;
constexpr uint16_t kMinRows = 2;
constexpr std::string_view kClosed = "Terminal is closed";

struct TerminalSession {
  // Serialises writes and resizes, and guards `master` and `writer`, which a release empties.
  std::mutex lock;
  std::unique_ptr<platform::PtyMaster> master;
  std::unique_ptr<platform::PtyWriter> writer;
  // Killed and waited for without the lock; the reader thread holds it too.
  std::shared_ptr<platform::PtyChild> child;
  uint64_t start_mark = 0;  // the shell's, as the crash record holds it (0: not recorded)
};

// What the crash record calls a terminal's shell (its row's service id).
constexpr std::string_view kCrashRecordName = "terminal";

// The shell in the crash record (process/crash_record.hpp), written before the session is
// answered: should the program end without closing it (killed, crashed), the next start ends
// what is left of its session and tree (a `nohup` job that outlived the shell). Its start mark,
// or the error of the write (the shell is not recorded then).
Result<uint64_t> record_shell(const platform::PtyChild& child, const std::string& env_id) {
  const auto pid = static_cast<uint32_t>(child.pid());
  // Not collected yet, so the id still names the shell.
  const uint64_t mark = platform::process_start_mark(pid).value_or(0);
  if (mark == 0) return mark;  // it has ended already: nothing to leave behind
  process::record_process({std::string(kCrashRecordName), env_id, pid, mark, platform::TreeSignal::Terminate, child.mark()});
  if (auto saved = process::save_crash_record_blocking(); !saved) {
    process::forget_process(pid, mark);
    (void)process::save_crash_record_blocking();
    return fail(std::move(saved.error()));
  }
  return mark;
}

// Out of the crash record once the shell is gone (or killed, at the end of the program).
void forget_shell(int pid, uint64_t mark) {
  if (mark == 0) return;
  process::forget_process(static_cast<uint32_t>(pid), mark);
  (void)process::save_crash_record_blocking();
}

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions;
};

// TERMINAL_SESSIONS. Never destroyed: reader threads may still reach it while the process ends.
Registry& terminal_sessions() {
  static Registry* registry = new Registry();
  return *registry;
}

// Reader threads started and not yet past their exit event.
std::atomic<size_t> RUNNING_READERS{0};

std::shared_ptr<TerminalSession> find_session(const std::string& id) {
  Registry& r = terminal_sessions();
  std::lock_guard lock(r.lock);
  const auto it = r.sessions.find(id);
  return it == r.sessions.end() ? nullptr : it->second;
}

std::shared_ptr<TerminalSession> take_session(const std::string& id) {
  Registry& r = terminal_sessions();
  std::lock_guard lock(r.lock);
  const auto it = r.sessions.find(id);
  if (it == r.sessions.end()) return nullptr;
  auto session = std::move(it->second);
  r.sessions.erase(it);
  return session;
}

// Releases the console (which ends the output of the session's reader), the input, then the
// session's hold on the shell, in that order.
void release(TerminalSession& session) {
  {
    std::lock_guard lock(session.lock);
    session.master.reset();
    session.writer.reset();
  }
  session.child.reset();
}

platform::PtySize console_size(uint16_t cols, uint16_t rows) {
  return {std::max(cols, kMinCols), std::max(rows, kMinRows)};
}

void emit_data(const std::string& id, std::string text) {
  json::Ordered payload = json::Ordered::object();
  payload["id"] = id;
  payload["data"] = std::move(text);
  core::emit("ev:terminalData", json::compact(payload));
}

void emit_exit(const std::string& id, std::optional<int> code) {
  json::Ordered payload = json::Ordered::object();
  payload["id"] = id;
  payload["code"] = code ? json::Ordered(*code) : json::Ordered(nullptr);
  core::emit("ev:terminalExit", json::compact(payload));
}

// The program to start: a name without a folder is looked up on the terminal's own PATH, as the
// shell's own children would be.
std::optional<std::filesystem::path> shell_program(const ShellSpec& shell, const std::string& path) {
  if (shell.program.find('/') != std::string::npos) return std::filesystem::path(shell.program);
  return platform::find_program(shell.program, path);
}

// Lead byte ranges of well-formed UTF-8: how many continuation bytes follow and the range of the
// first of them; need 0 for a byte that can't start a sequence.
struct Lead {
  size_t need;
  uint8_t lo;
  uint8_t hi;
};
Lead lead_of(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace

std::string take_output_text(std::string& pending) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(pending[k]); };
  size_t i = 0;
  while (i < pending.size()) {
    if (byte(i) < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(byte(i));
    if (lead.need == 0) break;
    bool ok = true;
    for (size_t k = 1; k <= lead.need; ++k) {
      if (i + k >= pending.size()) {
        // Valid so far and cut short by the end of the bytes: the rest comes with the next read.
        std::string text = pending.substr(0, i);
        pending.erase(0, i);
        return text;
      }
      const uint8_t t = byte(i + k);
      if (t < (k == 1 ? lead.lo : 0x80) || t > (k == 1 ? lead.hi : 0xBF)) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    i += lead.need + 1;
  }
  std::string text = i == pending.size() ? std::move(pending) : util::lossy_utf8(pending);
  pending.clear();
  return text;
}

std::vector<std::string> shell_environment(std::vector<std::string> base,
                                           const std::map<std::string, std::string>& variables,
                                           const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& shell_env) {
  for (const auto& [name, value] : variables) base = platform::with_variable(std::move(base), name, value);
  base = platform::with_variable(std::move(base), "PATH", path);
  base = platform::with_variable(std::move(base), "TERM", "xterm-256color");
  base = platform::with_variable(std::move(base), "COLORTERM", "truecolor");
  for (const auto& [name, value] : shell_env) base = platform::with_variable(std::move(base), name, value);
  return platform::with_variable(std::move(base), "ORIGINAL_PATH", std::nullopt);
}

Result<std::string> terminal_open(const std::string& env_id, uint16_t cols, uint16_t rows) {
  const auto env = records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
  if (!env) return fail(env.error());
  const auto settings = core::read_settings();
  if (!settings) return fail(settings.error());
  auto term = write_php_tool_shims(*env);
  if (!term) return fail(term.error());
  const ShellSpec shell = choose_shell(settings->terminal_shell);

  auto console = platform::open_pty(console_size(cols, rows));
  if (!console) return fail(fmt::format("Cannot open a terminal: {}", console.error()));

  const auto program = shell_program(shell, term->path);
  if (!program) return fail(fmt::format("Cannot start {}: {}", shell.title, util::os_error_text(ENOENT)));
  platform::Command command;
  command.program = *program;
  command.args = shell.args;
  command.cwd = env->path;
  command.env = shell_environment(platform::environment_block(), term->variables, term->path, shell.env);
  auto spawned = console->slave->spawn(command);
  console->slave.reset();
  if (!spawned) return fail(fmt::format("Cannot start {}: {}", shell.title, spawned.error()));
  std::shared_ptr<platform::PtyChild> child = std::move(*spawned);

  // From here a failure closes the console and ends the shell before answering.
  const auto abandon = [&child](std::string error) -> Result<std::string> {
    (void)child->kill();
    (void)child->wait();
    return fail(std::move(error));
  };
  auto reader = console->master->clone_reader();
  if (!reader) return abandon(reader.error());
  auto writer = console->master->take_writer();
  if (!writer) return abandon(writer.error());
  auto recorded = record_shell(*child, env->id);
  if (!recorded) return abandon(recorded.error());
  const uint64_t start_mark = *recorded;

  const std::string id = platform::new_uuid_v4();
  auto session = std::make_shared<TerminalSession>();
  session->master = std::move(console->master);
  session->writer = std::move(*writer);
  session->child = child;
  session->start_mark = start_mark;
  {
    Registry& r = terminal_sessions();
    std::lock_guard lock(r.lock);
    r.sessions.emplace(id, session);
  }
  RUNNING_READERS.fetch_add(1);
  try {
    std::thread([id, output = std::move(*reader), child, start_mark]() mutable {
      const int pid = child->pid();
      pump_terminal_output(id, std::move(output), std::move(child));
      // The shell has been collected: nothing of it is left to end.
      forget_shell(pid, start_mark);
      RUNNING_READERS.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    RUNNING_READERS.fetch_sub(1);
    // No reader, so no exit event will come: the session goes as if it never opened.
    if (auto taken = take_session(id)) release(*taken);
    session.reset();
    auto abandoned = abandon(fmt::format("Cannot open a terminal: {}", e.what()));
    forget_shell(child->pid(), start_mark);
    return abandoned;
  }

  json::Ordered info = json::Ordered::object();
  info["id"] = id;
  info["envId"] = env->id;
  info["title"] = env->name;
  info["shell"] = shell.title;
  return json::compact(info);
}

Status terminal_write(const std::string& id, const std::string& data) {
  const auto session = find_session(id);
  if (!session) return fail(std::string(kClosed));
  std::lock_guard lock(session->lock);
  if (!session->writer) return fail(std::string(kClosed));
  if (auto written = session->writer->write_all(data); !written) return written;
  return session->writer->flush();
}

Status terminal_resize(const std::string& id, uint16_t cols, uint16_t rows) {
  const auto session = find_session(id);
  if (!session) return fail(std::string(kClosed));
  std::lock_guard lock(session->lock);
  if (!session->master) return fail(std::string(kClosed));
  return session->master->resize(console_size(cols, rows));
}

void terminal_close(const std::string& id) {
  const auto session = take_session(id);
  if (!session) return;
  (void)session->child->kill();
  release(*session);
}

void close_all_terminals() {
  std::map<std::string, std::shared_ptr<TerminalSession>> all;
  {
    Registry& r = terminal_sessions();
    std::lock_guard lock(r.lock);
    all.swap(r.sessions);
  }
  std::vector<std::pair<int, uint64_t>> killed;
  for (auto& [id, session] : all) {
    (void)session->child->kill();
    killed.emplace_back(session->child->pid(), session->start_mark);
    release(*session);
  }
  // The program ends before the reader threads have collected the shells: what the kill ended
  // leaves the crash record now, so that a clean end leaves no row of it.
  if (killed.empty()) return;
  for (const auto& [pid, mark] : killed) {
    if (mark != 0) process::forget_process(static_cast<uint32_t>(pid), mark);
  }
  (void)process::save_crash_record_blocking();
}

void pump_terminal_output(std::string id, std::unique_ptr<platform::PtyReader> reader,
                          std::shared_ptr<platform::PtyChild> child) {
  std::string pending;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    const auto got = reader->read(buffer);
    if (!got || *got == 0) break;
    pending.append(buffer.data(), *got);
    std::string text = take_output_text(pending);
    if (!text.empty()) emit_data(id, std::move(text));
  }
  // Our hold on the console goes first, so that a console that was closed really closes.
  reader.reset();

  std::optional<int> code;
  if (const auto session = take_session(id)) {
    if (auto waited = child->wait()) code = *waited;
    release(*session);
  } else {
    // Closed meanwhile: its shell was killed; collect it all the same. The exit code is unknown
    // to the page by then.
    (void)child->wait();
  }
  child.reset();
  emit_exit(id, code);
}

size_t open_session_count() {
  Registry& r = terminal_sessions();
  std::lock_guard lock(r.lock);
  return r.sessions.size();
}

size_t running_readers() { return RUNNING_READERS.load(); }

}  // namespace quarvo::terminal
