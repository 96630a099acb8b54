#include "fake_shell.hpp"

#include <chrono>
#include <thread>

namespace quarvo::testing {

int FakeShell::run(shell::Handlers handlers) {
  if (handlers.setup) {
    if (auto ok = handlers.setup(); !ok) return 101;
  }
  return 0;
}

bool FakeShell::request_exit(int code) {
  record("exit " + std::to_string(code));
  return exit_deliverable;
}

void FakeShell::post_to_ui(std::function<void()> fn) {
  std::lock_guard lock(lock_);
  queue_.push_back(std::move(fn));
}

void FakeShell::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(lock_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

bool FakeShell::drain_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status FakeShell::create_tray(shell::TrayConfig config) {
  record("tray " + config.id);
  if (!tray_result) return tray_result;
  std::lock_guard lock(lock_);
  tray_ = std::move(config);
  return {};
}

Result<std::optional<std::filesystem::path>> FakeShell::pick_folder_blocking() {
  record("pick-folder");
  if (!folder_dialog) return fail("no dialog");
  return folder_dialog();
}

Status FakeShell::open_url(std::string_view url) {
  record("open-url " + std::string(url));
  return {};
}

Status FakeShell::open_path(const std::filesystem::path& path) {
  record("open-path " + path.string());
  return {};
}

void FakeShell::emit_to_all(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(lock_);
  events_.emplace_back(std::string(event), payload_json);
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(lock_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::events() const {
  std::lock_guard lock(lock_);
  return events_;
}

std::optional<shell::TrayConfig> FakeShell::tray() const {
  std::lock_guard lock(lock_);
  return tray_;
}

void FakeShell::clear_calls() {
  std::lock_guard lock(lock_);
  calls_.clear();
}

Status FakeShell::window_call(const char* what, std::string_view label) {
  record(std::string(what) + " " + std::string(label));
  return window_result;
}

void FakeShell::record(std::string call) {
  std::lock_guard lock(lock_);
  calls_.push_back(std::move(call));
}

void CapturingResponder::set(std::string answer) {
  {
    std::lock_guard lock(lock_);
    if (answers_.empty()) first_thread_ = std::this_thread::get_id();
    answers_.push_back(std::move(answer));
  }
  cv_.notify_all();
}

std::thread::id CapturingResponder::answered_on() const {
  std::lock_guard lock(lock_);
  return first_thread_;
}

std::string CapturingResponder::wait() {
  std::unique_lock lock(lock_);
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !answers_.empty(); })) {
    return "timeout";
  }
  return answers_.front();
}

int CapturingResponder::answers() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(answers_.size());
}

}  // namespace quarvo::testing
