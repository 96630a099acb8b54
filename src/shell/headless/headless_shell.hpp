#pragma once
// The shell without a window (`quarvo --ipc-stdio`): one JSON request per line in
//   {"id":1,"cmd":"envs_list","args":{}}
// and one JSON object per line out: answers {"id":1,"ok":<value>} or {"id":1,"err":"<text>"},
// events {"event":"ev:...","payload":<value>}. The calling (main) thread is the UI thread. The
// end of the input is a quit: every request read before it is taken, and then the program exits
// with code 0 through the same exit path as a quit, which stops the commands still running (their
// answers still go out) instead of waiting for them. A script that wants every answer keeps its
// end of the input open until it has read them.
//
// A request line may hold at most 16 MiB (kMaxRequestLine). A longer one is never held whole:
// it is read past, and answered with its "id" when the id can be found in it (null otherwise)
// and the error "A request can be at most 16 MiB; this one was larger, so it wasn't read."
// Once an exit is asked for, the reader stops: nothing read after that is taken, and an input
// that stays open doesn't hold the exit. A responder that is dropped without having answered
// answers "The command ended without an answer.". An answer that comes once the loop has ended
// (a command stopped by the exit path) is written at once.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace quarvo::shell {

inline constexpr size_t kMaxRequestLine = kMaxMessageBytes;

class HeadlessShell : public Shell {
 public:
  // Reads requests from `in` (its file descriptor, below the stdio buffer and lock, so that the
  // exit path never waits on a reader that blocks) and writes answers and events to `out`.
  HeadlessShell(std::FILE* in, std::FILE* out);

  int run(Handlers handlers) override;
  bool request_exit(int code) override;
  void post_to_ui(std::function<void()> fn) override;

  bool has_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;

  Status create_tray(TrayConfig config) override;
  bool has_tray_host() override { return false; }

  Result<std::optional<std::filesystem::path>> pick_folder_blocking() override;
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;
  Result<std::filesystem::path> app_data_dir() override;

  void emit_to_all(std::string_view event, const std::string& payload_json) override;

  // Writes one line to the output (whole, under a lock). Used by the responders too.
  void write_line(const std::string& line);

 private:
  class LineResponder;
  void reader_loop();
  void handle_line(const std::string& line);
  // A line over the limit: answered with its id's JSON text (or null), never run.
  void refuse_oversize(std::optional<std::string> id);
  // An answer line: written on the UI thread while the loop runs, at once after it has ended.
  void deliver_answer(std::string line);

  std::FILE* in_;
  std::FILE* out_;
  std::mutex out_lock_;

  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;  // set once an exit was asked for
  bool loop_ended_ = false;        // under queue_lock_: nothing posted runs any more
  std::atomic<bool> stop_reading_{false};

  // UI thread only.
  Handlers handlers_;
  bool visible_ = true;
  bool minimized_ = false;
};

}  // namespace quarvo::shell
