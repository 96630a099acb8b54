#include "second_user.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

namespace quarvo::testing {
namespace {

using Json = nlohmann::json;

int RUNNER_FD = -1;  // the test's end of the socket pair; -1: no helper
std::mutex RUNNER_LOCK;

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One message: its length (4 bytes, host order) and its JSON text.
bool send_message(int fd, const Json& message) {
  const std::string text = message.dump();
  const uint32_t size = static_cast<uint32_t>(text.size());
  return write_all(fd, reinterpret_cast<const char*>(&size), sizeof size) && write_all(fd, text.data(), text.size());
}

std::optional<Json> receive_message(int fd) {
  uint32_t size = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
  std::string text(size, '\0');
  if (!read_all(fd, text.data(), size)) return std::nullopt;
  return Json::parse(text, nullptr, false);
}

// The helper's loop: every request runs as nobody through setpriv, which drops the groups, the
// group and the user before it runs the program; nothing is ever run as root.
[[noreturn]] void serve(int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    const auto request = receive_message(fd);
    if (!request || !request->is_object()) std::_Exit(0);
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--reset-env", "--",
                                     "/usr/bin/env"};
    for (const auto& [name, value] : (*request)["env"].items()) args.push_back(name + "=" + value.get<std::string>());
    args.push_back((*request)["program"].get<std::string>());
    for (const auto& arg : (*request)["args"]) args.push_back(arg.get<std::string>());
    const ProcessResult ran = run_process("/usr/bin/setpriv", args, (*request)["input"].get<std::string>(), {{"PWD", "/"}});
    if (!send_message(fd, Json{{"code", ran.exit_code}, {"out", ran.out}, {"err", ran.err}})) std::_Exit(0);
  }
}

}  // namespace

void start_second_user_runner() {
  if (::geteuid() != 0) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  if (pid == 0) {
    ::close(pair[0]);
    if (::chdir("/") != 0) std::_Exit(1);
    serve(pair[1]);
  }
  ::close(pair[1]);
  RUNNER_FD = pair[0];
}

bool second_user_available() { return RUNNER_FD >= 0; }

std::optional<ProcessResult> run_as_second_user(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, const std::string& input,
                                                const std::map<std::string, std::string>& env) {
  if (RUNNER_FD < 0) return std::nullopt;
  std::lock_guard lock(RUNNER_LOCK);
  if (!send_message(RUNNER_FD, Json{{"program", program.string()}, {"args", args}, {"input", input}, {"env", env}})) {
    return std::nullopt;
  }
  const auto answer = receive_message(RUNNER_FD);
  if (!answer || !answer->is_object()) return std::nullopt;
  return ProcessResult{(*answer)["code"].get<int>(), (*answer)["out"].get<std::string>(),
                       (*answer)["err"].get<std::string>()};
}

}  // namespace quarvo::testing
