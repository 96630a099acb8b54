#include "tools/tool_process.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "process/crash_record.hpp"
#include "util/utf8.hpp"

namespace quarvo::tools {
namespace {

std::mutex TIMINGS_LOCK;
ToolTimings TIMINGS;

}  // namespace

ToolTimings tool_timings() {
  std::lock_guard lock(TIMINGS_LOCK);
  return TIMINGS;
}

void set_tool_timings(const ToolTimings& timings) {
  std::lock_guard lock(TIMINGS_LOCK);
  TIMINGS = timings;
}

// ---- StartLock ---------------------------------------------------------------------------------

runtime::Task<void> StartLock::lock() {
  std::shared_ptr<runtime::Event> turn;
  {
    std::lock_guard guard(lock_);
    if (!held_) {
      held_ = true;
      co_return;
    }
    turn = runtime::Event::create();
    waiters_.push_back(turn);
  }
  bool cancelled = false;
  try {
    co_await turn->wait();
  } catch (...) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  // Still queued: leave the queue. Already handed the lock: pass it on.
  bool handed = false;
  {
    std::lock_guard guard(lock_);
    const auto it = std::find(waiters_.begin(), waiters_.end(), turn);
    if (it != waiters_.end()) {
      waiters_.erase(it);
    } else {
      handed = true;
    }
  }
  if (handed) unlock();
  throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

void StartLock::unlock() {
  std::shared_ptr<runtime::Event> next;
  {
    std::lock_guard guard(lock_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->set();
}

// ---- ToolSlot ----------------------------------------------------------------------------------

std::optional<ToolProcess> ToolSlot::live() {
  std::lock_guard lock(lock_);
  if (!record_) return std::nullopt;
  if (!record_->alive->load()) {
    record_.reset();
    return std::nullopt;
  }
  return record_;
}

uint64_t ToolSlot::stops() const {
  std::lock_guard lock(lock_);
  return stops_;
}

bool ToolSlot::record(ToolProcess process, uint64_t stops_seen) {
  std::lock_guard lock(lock_);
  if (stops_ != stops_seen) return false;
  record_ = std::move(process);
  return true;
}

std::vector<ToolProcess> ToolSlot::take_for_stop() {
  std::lock_guard lock(lock_);
  ++stops_;
  std::vector<ToolProcess> out;
  if (record_) out.push_back(*std::exchange(record_, std::nullopt));
  if (launching_) out.push_back(*std::exchange(launching_, std::nullopt));
  return out;
}

std::vector<ToolProcess> ToolSlot::take_for_stop_if_from(std::string_view catalog_id) {
  {
    std::lock_guard lock(lock_);
    const bool recorded = record_ && record_->catalog_id == catalog_id;
    const bool starting = starting_ && *starting_ == catalog_id;
    if (!recorded && !starting) return {};
  }
  return take_for_stop();
}

void ToolSlot::set_starting(std::optional<std::string> catalog_id) {
  std::lock_guard lock(lock_);
  starting_ = std::move(catalog_id);
}

bool ToolSlot::set_launching(std::optional<ToolProcess> process, uint64_t stops_seen) {
  std::lock_guard lock(lock_);
  if (process && stops_ != stops_seen) return false;
  launching_ = std::move(process);
  return true;
}

// ---- ToolStart ---------------------------------------------------------------------------------

ToolStart::ToolStart(ToolSlot& slot, std::string catalog_id) : ToolStart(slot, std::move(catalog_id), slot.stops()) {}

ToolStart::ToolStart(ToolSlot& slot, std::string catalog_id, uint64_t stops_seen)
    : slot_(slot), stops_seen_(stops_seen) {
  slot_.set_starting(std::move(catalog_id));
}

ToolStart::~ToolStart() {
  slot_.set_launching(std::nullopt, stops_seen_);
  slot_.set_starting(std::nullopt);
  if (process_ && !recorded_) kill_tool(*process_);
}

bool ToolStart::stopped() const { return slot_.stops() != stops_seen_; }

bool ToolStart::launched(const ToolProcess& process) {
  process_ = process;
  return slot_.set_launching(process, stops_seen_);
}

bool ToolStart::record() {
  if (!process_) return false;
  recorded_ = slot_.record(*process_, stops_seen_);
  return recorded_;
}

std::optional<uint64_t> ToolSlot::forget_exited(uint32_t pid) {
  std::lock_guard lock(lock_);
  if (!record_ || record_->pid != pid) return std::nullopt;
  record_.reset();
  return stops_;
}

// ---- LastError ---------------------------------------------------------------------------------

void LastError::set(std::optional<std::string> text) {
  std::lock_guard lock(lock_);
  text_ = std::move(text);
}

std::optional<std::string> LastError::get() const {
  std::lock_guard lock(lock_);
  return text_;
}

// ---- ToolGone ----------------------------------------------------------------------------------

void ToolGone::set() {
  {
    std::lock_guard lock(lock_);
    set_ = true;
  }
  changed_.notify_all();
}

bool ToolGone::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, limit, [this] { return set_; });
}

// ---- Processes ---------------------------------------------------------------------------------

Result<ToolProcess> launch_tool(std::string_view tool, const std::filesystem::path& program,
                                std::vector<std::string> args, const std::filesystem::path& cwd,
                                std::vector<std::string> env, const std::filesystem::path& log_file, bool append,
                                std::string_view spawn_failed, ExitHandler on_exit) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.cwd = cwd;
  spec.env = std::move(env);
  spec.output_file = log_file;
  spec.append_output = append;
  auto child = platform::spawn_child(spec);
  if (!child) {
    std::string why = std::move(child.error());
    // The log file's own message stands as it is; the program's is the system's text after it.
    if (why.starts_with("Cannot open ")) return fail(std::move(why));
    const std::string named = program.string() + ": ";
    if (why.starts_with(named)) why.erase(0, named.size());
    return fail(fmt::format(fmt::runtime(spawn_failed), why));
  }
  ToolProcess process;
  process.alive = std::make_shared<std::atomic<bool>>(true);
  process.gone = std::make_shared<ToolGone>();
  process.pid = child->pid();
  process.tree = child->tree();
  // The child is ours until its exit is collected, so its id can't name another process yet.
  const uint64_t mark = platform::process_start_mark(process.pid).value_or(0);
  if (mark != 0) {
    process::record_process({std::string(tool), "", process.pid, mark, platform::TreeSignal::Terminate,
                             process.tree->mark()});
  }
  try {
    // The thread owns the child from here on: nothing else waits for it.
    std::thread watcher([child = std::move(*child), alive = process.alive, gone = process.gone, mark,
                         on_exit = std::move(on_exit)]() mutable {
      const uint32_t pid = child.pid();
      const auto exit = child.wait_blocking();
      alive->store(false);
      if (mark != 0) {
        process::forget_process(pid, mark);
        (void)process::save_crash_record_blocking();
      }
      gone->set();
      on_exit(exit, pid);
    });
    watcher.detach();
  } catch (const std::system_error& e) {
    // No watcher: the child (destroyed with the thread's function) has been ended already.
    if (mark != 0) process::forget_process(process.pid, mark);
    return fail(fmt::format(fmt::runtime(spawn_failed), e.what()));
  }
  return process;
}

void kill_tool(const ToolProcess& process) {
  if (process.tree) process.tree->signal(platform::TreeSignal::Kill);
}

void end_tools(const std::vector<ToolProcess>& processes) {
  constexpr auto kGoneLimit = std::chrono::seconds(5);
  for (const auto& process : processes) kill_tool(process);
  for (const auto& process : processes) {
    if (process.gone) (void)process.gone->wait_for(kGoneLimit);
  }
}

std::string exit_phrase(const Result<platform::ChildExit>& exit) {
  if (!exit) return "exit ?";
  if (exit->signal) return fmt::format("killed by signal {}", *exit->signal);
  return fmt::format("exit {}", static_cast<int32_t>(exit->code));
}

std::string trimmed(std::string text) { return std::string(util::trim(text)); }

namespace {

std::string hex_digits_of(std::string_view uuid) {
  std::string out;
  for (const char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

bool is_secret(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return util::hex_digit_value(c) >= 0; });
}

}  // namespace

std::optional<std::string> read_stored_secret(const std::filesystem::path& file, std::string_view prefix) {
  auto text = platform::read_file(file);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  std::string_view stored = util::trim(*text);
  if (!stored.starts_with(prefix)) return std::nullopt;
  stored.remove_prefix(prefix.size());
  if (!is_secret(stored)) return std::nullopt;
  return std::string(stored);
}

Result<std::string> stored_secret(const std::filesystem::path& file, std::string_view prefix) {
  if (auto stored = read_stored_secret(file, prefix)) return std::move(*stored);
  const std::string secret = hex_digits_of(platform::new_uuid_v4()) + hex_digits_of(platform::new_uuid_v4());
  const std::filesystem::path temp = platform::pid_temp_path(file);
  const auto give_up = [&](const std::string& why) -> Result<std::string> {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return fail(fmt::format("Cannot write {}: {}", file.string(), why));
  };
  if (auto written = platform::write_fresh_file(temp, std::string(prefix) + secret, platform::FileAccess::OwnerOnly);
      !written) {
    return give_up(written.error());
  }
  if (auto moved = platform::rename_over(temp, file); !moved) return give_up(moved.error());
  return secret;
}

}  // namespace quarvo::tools
