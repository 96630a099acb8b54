#include "shell/headless/headless_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "json/peek.hpp"
#include "json/write.hpp"
#include "platform/user_dirs.hpp"
#include "shell/opener.hpp"

namespace quarvo::shell {

// Answers one request line; the answer is written on the UI thread (or at once, once the loop has
// ended).
class HeadlessShell::LineResponder : public Responder {
 public:
  LineResponder(HeadlessShell& shell, std::string id_json) : shell_(shell), id_(std::move(id_json)) {}
  ~LineResponder() override {
    // Dropped without an answer (a command that lost its responder): the request still gets one.
    if (!done_.load()) reject("The command ended without an answer.");
  }
  void resolve(std::string json_text) override {
    finish(fmt::format("{{\"id\":{},\"ok\":{}}}", id_, json_text));
  }
  void reject(std::string text) override {
    finish(fmt::format("{{\"id\":{},\"err\":{}}}", id_, json::quote(text)));
  }

 private:
  void finish(std::string line) {
    if (done_.exchange(true)) return;
    shell_.deliver_answer(std::move(line));
  }
  HeadlessShell& shell_;
  std::string id_;
  std::atomic<bool> done_{false};
};

HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

void HeadlessShell::write_line(const std::string& line) {
  std::lock_guard lock(out_lock_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void HeadlessShell::emit_to_all(std::string_view event, const std::string& payload_json) {
  write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", json::quote(event), payload_json));
}

void HeadlessShell::deliver_answer(std::string line) {
  {
    std::lock_guard lock(queue_lock_);
    if (!loop_ended_) {
      queue_.push_back([this, line = std::move(line)] { write_line(line); });
      queue_cv_.notify_one();
      return;
    }
  }
  write_line(line);
}

void HeadlessShell::post_to_ui(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_lock_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_one();
}

bool HeadlessShell::request_exit(int code) {
  // Nothing read from here on is taken.
  stop_reading_.store(true);
  {
    std::lock_guard lock(queue_lock_);
    if (!exit_code_) exit_code_ = code;
  }
  queue_cv_.notify_one();
  return true;
}

int HeadlessShell::run(Handlers handlers) {
  handlers_ = std::move(handlers);
  // The window "main" exists from here on (as a window that is never drawn).
  if (!run_setup(handlers_)) return 101;
  std::thread(&HeadlessShell::reader_loop, this).detach();

  int code = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_lock_);
      queue_cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      if (queue_.empty()) {
        code = *exit_code_;
        loop_ended_ = true;
        break;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
  run_exit_events(handlers_, code);
  std::fflush(out_);
  return code;
}

void HeadlessShell::reader_loop() {
  const int fd = ::fileno(in_);
  std::string line;
  // Past the limit, the rest of the line is only scanned for its id.
  std::optional<json::MemberPeek> oversize;
  const auto take = [&](std::string_view part) {
    if (oversize) {
      oversize->feed(part);
      return;
    }
    if (line.size() + part.size() > kMaxRequestLine) {
      oversize.emplace("id");
      oversize->feed(line);
      oversize->feed(part);
      std::string().swap(line);
      return;
    }
    // Grown by doubling, but never beyond the limit.
    if (line.size() + part.size() > line.capacity()) {
      line.reserve(std::min(std::max(line.capacity() * 2, line.size() + part.size()), kMaxRequestLine));
    }
    line.append(part);
  };
  const auto deliver = [&] {
    if (oversize) {
      post_to_ui([this, id = oversize->value()] { refuse_oversize(id); });
      oversize.reset();
    } else {
      post_to_ui([this, l = std::move(line)] { handle_line(l); });
    }
    line = std::string();
  };

  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (stop_reading_.load()) return;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      take(chunk.substr(0, lf));
      deliver();
      chunk.remove_prefix(lf + 1);
    }
    take(chunk);
  }
  if (stop_reading_.load()) return;
  if (!line.empty() || oversize) deliver();
  // The end of the input quits, once every request read before it has been taken.
  post_to_ui([this] { request_exit(0); });
}

void HeadlessShell::refuse_oversize(std::optional<std::string> id) {
  std::string id_json = "null";
  // The scan doesn't check what it kept: only a value that reads as JSON goes back.
  if (id && json::parse(*id)) id_json = *id;
  auto responder = std::make_shared<LineResponder>(*this, id_json);
  responder->reject("A request can be at most 16 MiB; this one was larger, so it wasn't read.");
}

void HeadlessShell::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  auto request = json::parse(line);
  std::string id = "null";
  if (request && request->is_object()) {
    if (const auto* v = request->find("id")) id = json::compact(json::to_ordered(*v));
  }
  // Every answer, a refused request's too, goes out through a responder, in the order of the input.
  auto responder = std::make_shared<LineResponder>(*this, id);
  const json::Value* cmd = request ? request->find("cmd") : nullptr;
  if (!request || cmd == nullptr || !cmd->is_string()) {
    responder->reject(request ? std::string("A request needs a \"cmd\" text.")
                              : "A request must be one JSON object: " + request.error());
    return;
  }
  const json::Value* args = request->find("args");
  InvokeMessage message{cmd->as_string(), args != nullptr ? *args : json::Value(), responder};
  if (!handlers_.invoke || !handlers_.invoke(std::move(message))) {
    responder->reject(fmt::format("Command {} not found", cmd->as_string()));
  }
}

bool HeadlessShell::has_window(std::string_view label) { return label == "main"; }

namespace {
Status no_window(std::string_view label) {
  return fail(fmt::format("There is no window \"{}\".", label));
}
}  // namespace

Status HeadlessShell::hide_window(std::string_view label) {
  if (label != "main") return no_window(label);
  visible_ = false;
  return {};
}
Status HeadlessShell::show_window(std::string_view label) {
  if (label != "main") return no_window(label);
  visible_ = true;
  return {};
}
Status HeadlessShell::unminimize_window(std::string_view label) {
  if (label != "main") return no_window(label);
  minimized_ = false;
  return {};
}
Status HeadlessShell::minimize_window(std::string_view label) {
  if (label != "main") return no_window(label);
  minimized_ = true;
  return {};
}
Status HeadlessShell::focus_window(std::string_view label) {
  if (label != "main") return no_window(label);
  return {};
}

Status HeadlessShell::create_tray(TrayConfig) {
  // No desktop, no tray host: the program works on without an icon.
  return {};
}

Result<std::optional<std::filesystem::path>> HeadlessShell::pick_folder_blocking() {
  return fail("The folder dialog needs a window; this run has none.");
}

Status HeadlessShell::open_url(std::string_view url) { return open_with_default_program(std::string(url)); }

Status HeadlessShell::open_path(const std::filesystem::path& path) {
  return open_with_default_program(path.string());
}

Result<std::filesystem::path> HeadlessShell::app_data_dir() { return platform::user_data_dir(); }

}  // namespace quarvo::shell
