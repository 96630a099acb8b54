#include "live_process.hpp"

#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace quarvo::testing {

LiveProcess::LiveProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env) {
  const SpawnedChild child = spawn_with_pipes(program, args, env);
  if (child.pid < 0) {
    err_text_ = child.error;
    return;
  }
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_fd_ = child.err;
  err_reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard guard(err_lock_);
      err_text_.append(buf, static_cast<size_t>(n));
    }
  });
}

LiveProcess::~LiveProcess() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (err_reader_.joinable()) err_reader_.join();
  if (out_ >= 0) ::close(out_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void LiveProcess::send_line(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> LiveProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

std::string LiveProcess::call(const std::string& cmd, const std::string& args_json, std::chrono::milliseconds limit) {
  const int id = next_id_++;
  send_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}");
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    auto line = read_line(left);
    if (!line) return "";
    if (line->starts_with(prefix)) return *line;
  }
}

std::string LiveProcess::err() {
  std::lock_guard guard(err_lock_);
  return err_text_;
}

}  // namespace quarvo::testing
