// quarvo_stand_in: a program that does, in order, what its arguments say, for tests that need a
// process to supervise. Without an action that keeps it alive it exits with code 0 at the end.
//
//   --record FILE       writes what it was started with to FILE (JSON: argv, env, cwd, pid, pgid,
//                       sid, open descriptors, the stdin target), written whole then renamed
//   --pids FILE         appends "<pid>\n" of this process (and of every process --tree forks)
//   --out TEXT          writes TEXT to standard output (escapes: \n \r \t \\ \xHH)
//   --err TEXT          the same to standard error
//   --lines N           writes N lines "line <i>" to standard output
//   --sleep MS          waits
//   --ignore-term       ignores SIGTERM (and SIGINT)
//   --on-term TEXT      on SIGTERM or SIGINT writes TEXT to standard output and exits with code 0
//   --defer-term        holds SIGTERM and SIGINT back (blocked: they wait) until it listens, as a
//                       server that takes them only once it has started up
//   --lose-early-term   a SIGTERM or SIGINT that comes before it accepts connections is lost, and
//                       it then never accepts nor ends by itself, as MariaDB hangs on a shutdown
//                       signal that comes while it starts up
//   --accept-after MS   --listen takes connections at once but accepts them only MS later (they
//                       wait in the backlog meanwhile), as a server that opens its port early
//   --greet TEXT        --listen writes TEXT to each connection it accepts before it reads
//                       anything, as a server that speaks first (MariaDB's handshake)
//   --tree N            forks a chain of N-1 descendants below it (N levels in all); each one
//                       records its pid in --pids and then hangs
//   --listen PORT       listens on 127.0.0.1:PORT (0: any free port) and answers every connection
//                       with a small HTTP response; the chosen port goes to --port-file
//   --port-file FILE    where --listen writes the port it got
//   --exit CODE         exits with the code
//   --crash             dies of SIGSEGV
//   --hang              waits for ever (also the end of the actions after --listen)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string pids_file;
std::string on_term_text;
bool listening = false;
bool lose_early_term = false;
int accept_after_ms = 0;
std::string greeting;
volatile sig_atomic_t early_term = 0;

void lose_term(int) { early_term = 1; }

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void record_pid() {
  if (pids_file.empty()) return;
  const int fd = ::open(pids_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  write_all(fd, std::to_string(::getpid()) + "\n");
  ::close(fd);
}

std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void record(const std::string& file, int argc, char** argv) {
  using nlohmann::json;
  json doc = json::object();
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  doc["argv"] = args;
  json env = json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  doc["env"] = env;
  char cwd[PATH_MAX];
  doc["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  doc["pid"] = ::getpid();
  doc["pgid"] = ::getpgrp();
  doc["sid"] = ::getsid(0);
  json fds = json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.') continue;
      const int fd = std::atoi(d->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  doc["fds"] = fds;
  doc["stdin"] = link_target("/proc/self/fd/0");
  const std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << doc.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  std::rename(temp.c_str(), file.c_str());
}

void on_term(int) {
  write_all(1, on_term_text);
  ::_exit(0);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void serve(int port, const std::string& port_file) {
  // A client gone before its answer (a probe that gave up) is no reason to end, as for any server.
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "listen on %d: %s\n", port, std::strerror(errno));
    std::exit(3);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (!port_file.empty()) {
    std::ofstream(port_file + ".tmp") << ntohs(addr.sin_port);
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  listening = true;
  // Signals held back until now (--defer-term) come in.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  std::thread([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(accept_after_ms));
    if (lose_early_term) {
      // A signal that came before now was lost: it hangs for good. From now on they count.
      if (early_term != 0) hang();
      ::signal(SIGTERM, on_term_text.empty() ? SIG_DFL : on_term);
      ::signal(SIGINT, on_term_text.empty() ? SIG_DFL : on_term);
      if (early_term != 0) hang();
    }
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      write_all(c, greeting);
      char buf[1024];
      (void)::read(c, buf, sizeof buf);
      write_all(c, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nstand-in\n");
      ::close(c);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--record") {
      record(value(), argc, argv);
    } else if (a == "--pids") {
      pids_file = value();
      record_pid();
    } else if (a == "--out") {
      write_all(1, unescape(value()));
    } else if (a == "--err") {
      write_all(2, unescape(value()));
    } else if (a == "--lines") {
      const int n = std::stoi(value());
      std::string text;
      for (int k = 1; k <= n; ++k) text += "line " + std::to_string(k) + "\n";
      write_all(1, text);
    } else if (a == "--sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value())));
    } else if (a == "--ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGINT, SIG_IGN);
    } else if (a == "--defer-term") {
      sigset_t held;
      sigemptyset(&held);
      sigaddset(&held, SIGTERM);
      sigaddset(&held, SIGINT);
      ::sigprocmask(SIG_BLOCK, &held, nullptr);
    } else if (a == "--on-term") {
      on_term_text = unescape(value());
      if (!lose_early_term) {
        ::signal(SIGTERM, on_term);
        ::signal(SIGINT, on_term);
      }
    } else if (a == "--lose-early-term") {
      lose_early_term = true;
      ::signal(SIGTERM, lose_term);
      ::signal(SIGINT, lose_term);
    } else if (a == "--accept-after") {
      accept_after_ms = std::stoi(value());
    } else if (a == "--greet") {
      greeting = unescape(value());
    } else if (a == "--tree") {
      const int levels = std::stoi(value());
      for (int level = 1; level < levels; ++level) {
        const pid_t child = ::fork();
        if (child < 0) std::exit(4);
        if (child > 0) hang();  // this level stays; the child goes on down
        record_pid();
      }
      hang();
    } else if (a == "--port-file") {
      port_file = value();
    } else if (a == "--listen") {
      serve(std::stoi(value()), port_file);
    } else if (a == "--exit") {
      return std::stoi(value());
    } else if (a == "--crash") {
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    } else if (a == "--hang") {
      hang();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (listening) hang();
  return 0;
}
