#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarvo::testing {

SpawnedChild spawn_with_pipes(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env, bool pipe_err) {
  ::signal(SIGPIPE, SIG_IGN);
  SpawnedChild child;
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const int wanted = pipe_err ? 3 : 2;
  const auto close_all = [&] {
    for (auto& p : pipes) {
      for (int& fd : p) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  };
  for (int i = 0; i < wanted; ++i) {
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      child.error = std::string("pipe: ") + std::strerror(errno);
      close_all();
      return child;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  sigset_t none;
  sigemptyset(&none);
  // Each step's result is kept: the first that fails is the start's error.
  int setup = ::posix_spawn_file_actions_init(&fa);
  if (setup == 0) setup = ::posix_spawnattr_init(&attr);
  if (setup != 0) {
    child.error = std::string("spawn set-up: ") + std::strerror(setup);
    close_all();
    return child;
  }
  for (const int step : {::posix_spawn_file_actions_adddup2(&fa, pipes[0][0], 0),
                         ::posix_spawn_file_actions_adddup2(&fa, pipes[1][1], 1),
                         pipe_err ? ::posix_spawn_file_actions_adddup2(&fa, pipes[2][1], 2) : 0,
                         ::posix_spawnattr_setsigmask(&attr, &none),
                         ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK)}) {
    if (setup == 0) setup = step;
  }

  std::vector<std::string> env_block;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_block.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_block.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : env_block) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = setup != 0 ? setup : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.error = std::strerror(rc);
    close_all();
    return child;
  }
  // The child's ends are its own now.
  for (int i = 0; i < wanted; ++i) {
    ::close(pipes[i][i == 0 ? 0 : 1]);
    pipes[i][i == 0 ? 0 : 1] = -1;
  }
  child.pid = static_cast<int>(pid);
  child.in = pipes[0][1];
  child.out = pipes[1][0];
  child.err = pipes[2][0];
  return child;
}

namespace {

// run_process, with the input kept open after it has been written until `close_when` holds for
// the output read so far (never, for none).
ProcessResult run_process_until(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::string& input,
                                const std::map<std::string, std::optional<std::string>>& env,
                                std::chrono::seconds limit, bool keep_input_open,
                                const std::function<void(int pid)>& while_running,
                                const std::function<bool(const std::string& out)>& close_when) {
  ProcessResult result;
  const SpawnedChild child = spawn_with_pipes(program, args, env);
  if (child.pid < 0) {
    result.err = child.error;
    return result;
  }
  const pid_t pid = child.pid;
  std::thread watcher;
  if (while_running) watcher = std::thread([&while_running, pid] { while_running(static_cast<int>(pid)); });
  // The input is written while the output is read (it may be larger than a pipe holds).
  size_t written = 0;
  int input_fd = child.in;
  ::fcntl(input_fd, F_SETFL, ::fcntl(input_fd, F_GETFL) | O_NONBLOCK);
  const auto close_input = [&] {
    if (input_fd >= 0) ::close(input_fd);
    input_fd = -1;
  };
  const auto input_done = [&] {
    if (keep_input_open || (close_when && !close_when(result.out))) return;
    close_input();
  };
  if (input.empty()) input_done();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[3] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {-1, POLLOUT, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    fds[2].fd = written < input.size() ? input_fd : -1;
    if (::poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(input_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 && errno != EAGAIN) written = input.size();  // the program stopped reading
      if (written == input.size()) input_done();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        if (i == 0 && close_when && written == input.size() && input_fd >= 0 && close_when(result.out)) close_input();
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  if (input_fd >= 0) ::close(input_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (watcher.joinable()) watcher.join();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

size_t counted_lines(const std::string& text, const std::function<bool(std::string_view)>& counts) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (counts(std::string_view(text).substr(at, end - at))) ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env,
                          std::chrono::seconds limit, bool keep_input_open,
                          const std::function<void(int pid)>& while_running) {
  return run_process_until(program, args, input, env, limit, keep_input_open, while_running, nullptr);
}

ProcessResult run_ipc_script(const std::filesystem::path& binary, const std::string& given,
                             const std::map<std::string, std::optional<std::string>>& env,
                             std::chrono::seconds limit) {
  const std::string input = given.empty() || given.ends_with('\n') ? given : given + "\n";
  const size_t requests = counted_lines(input, [](std::string_view line) {
    return line.find_first_not_of(" \t\r") != std::string_view::npos;
  });
  const auto all_answered = [requests](const std::string& out) {
    return counted_lines(out, [](std::string_view line) { return line.starts_with("{\"id\":"); }) >= requests;
  };
  return run_process_until(binary, {"--ipc-stdio"}, input, env, limit, false, nullptr, all_answered);
}

Conversation::Conversation(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  const SpawnedChild child = spawn_with_pipes(program, args, env, /*pipe_err=*/false);
  if (child.pid < 0) {
    ADD_FAILURE() << "can't start " << program << ": " << child.error;
    return;
  }
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
}

Conversation::~Conversation() {
  if (pid_ > 0) finish();
  if (out_ >= 0) ::close(out_);
}

void Conversation::send(const std::string& line) {
  const std::string text = line + "\n";
  size_t written = 0;
  while (in_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
}

std::optional<std::string> Conversation::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
    } else {
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
}

int Conversation::finish(std::chrono::seconds limit) {
  if (exit_code_) return *exit_code_;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  pid_ = -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *exit_code_;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace quarvo::testing
