#pragma once
// A shell for tests: records window, tray, dialog, opener and exit calls; UI-thread work posted to
// it runs when the test drains the queue.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace quarvo::testing {

class FakeShell : public shell::Shell {
 public:
  int run(shell::Handlers handlers) override;
  bool request_exit(int code) override;
  void post_to_ui(std::function<void()> fn) override;

  bool has_window(std::string_view label) override { return window_exists && label == "main"; }
  Status hide_window(std::string_view label) override { return window_call("hide", label); }
  Status show_window(std::string_view label) override { return window_call("show", label); }
  Status unminimize_window(std::string_view label) override { return window_call("unminimize", label); }
  Status minimize_window(std::string_view label) override { return window_call("minimize", label); }
  Status focus_window(std::string_view label) override { return window_call("focus", label); }

  Status create_tray(shell::TrayConfig config) override;
  bool has_tray_host() override { return tray_host; }

  Result<std::optional<std::filesystem::path>> pick_folder_blocking() override;
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;
  Result<std::filesystem::path> app_data_dir() override { return data_dir; }

  void emit_to_all(std::string_view event, const std::string& payload_json) override;

  // Runs every job posted to the UI thread so far (and those they post).
  void drain();
  // Drains again and again until `condition` holds (true) or `limit` has passed (false).
  bool drain_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // What the test sets.
  bool tray_host = true;
  bool window_exists = true;
  bool exit_deliverable = true;
  Result<std::filesystem::path> data_dir = fail("no data folder set");
  Status tray_result;
  Status window_result;  // every window request answers this
  std::function<Result<std::optional<std::filesystem::path>>()> folder_dialog;

  // What the test reads (guarded; copies).
  std::vector<std::string> calls() const;  // "hide main", "open-url http://..", "exit 0", ...
  std::vector<std::pair<std::string, std::string>> events() const;
  std::optional<shell::TrayConfig> tray() const;
  void clear_calls();

 private:
  Status window_call(const char* what, std::string_view label);
  void record(std::string call);

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::optional<shell::TrayConfig> tray_;
  std::deque<std::function<void()>> queue_;
};

// A responder that keeps its one answer; tests wait for it.
class CapturingResponder : public shell::Responder {
 public:
  void resolve(std::string json_text) override { set("ok " + json_text); }
  void reject(std::string text) override { set("err " + text); }
  // "ok <json>" or "err <text>"; waits up to 10 s (then "timeout").
  std::string wait();
  int answers() const;
  // The thread that gave the first answer (after wait() has seen it).
  std::thread::id answered_on() const;

 private:
  void set(std::string answer);
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> answers_;
  std::thread::id first_thread_;
};

}  // namespace quarvo::testing
