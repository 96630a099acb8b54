// Stands in for Mailpit in the shared tools' tests (Mailpit isn't packaged by Debian). It reads
// its command line as Mailpit does (--name value or --name=value; a flag it doesn't know, or one
// without its value, ends it at once with Mailpit's own "Error: unknown flag: --name" or "Error:
// flag needs an argument: --name" and exit code 1), knows only the flags of Mailpit's documentation
// that Quarvo gives, and needs the ones Quarvo always gives:
//
//   --smtp 127.0.0.1:<port> --listen 127.0.0.1:<port> --database <file>
//   --smtp-auth-accept-any --smtp-auth-allow-insecure --disable-version-check
//   --ui-auth-file <file>
//
// With --ui-auth-file, every HTTP request must log in (Basic) as one of the file's "user:password"
// lines, as Mailpit asks: 401 otherwise. A file that isn't there ends it, as it ends Mailpit.
//
// On the SMTP port it speaks enough SMTP to take a message (220, EHLO with AUTH, HELO, AUTH PLAIN
// and LOGIN with any login, MAIL, RCPT, DATA, RSET, NOOP, QUIT); on the web port it answers
// GET /api/v1/messages?limit=1 with {"total":N,"unread":N,...} and any other request with HTML.
//
// Its behaviour comes from QUARVO_MAILPIT_MODE, or from the file QUARVO_MAILPIT_MODE_FILE names
// when that file exists (read at each start, so a test can change it between starts):
//   (empty)          run normally
//   exit:<code>      print a line on each stream and exit at once with the code
//   crash            abort at once (killed by SIGABRT)
//   no-listen        never open the ports, run until killed
//   exit-after:<ms>  run normally, then exit with code 1 that long after both ports have taken a
//                    connection (the readiness check's)
//   api-404          the message list answers 404
//   api-garbage      the message list answers 200 with text that isn't JSON
// Each start appends its arguments, one line, to the file QUARVO_MAILPIT_RECORD names, if any.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/utf8.hpp"

namespace {

std::atomic<uint64_t> MESSAGES{0};
std::string MODE;
// The "Basic ..." values of the accounts of --ui-auth-file; empty: no login asked.
std::set<std::string> LOGINS;

[[noreturn]] void refuse(const std::string& why) {
  std::cerr << "mailpit stand-in: " << why << "\n";
  std::exit(2);
}

// "127.0.0.1:<port>" exactly.
int loopback_port(const std::string& text) {
  const std::string prefix = "127.0.0.1:";
  if (text.rfind(prefix, 0) != 0) refuse("not a loopback address: " + text);
  const std::string digits = text.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) refuse("bad port: " + text);
  const long port = std::stol(digits);
  if (port < 1 || port > 65535) refuse("bad port: " + text);
  return static_cast<int>(port);
}

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    refuse("can't listen on port " + std::to_string(port));
  }
  return fd;
}

void send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Lines ended by CR LF (a bare LF is taken too).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void serve_smtp(int fd) {
  LineReader in(fd);
  send_all(fd, "220 127.0.0.1 Mailpit ESMTP stand-in\r\n");
  std::string line;
  int login_prompts = 0;
  while (in.next(line)) {
    const std::string verb = upper(line.substr(0, line.find(' ')));
    if (login_prompts > 0) {
      // The answers to AUTH LOGIN's two prompts: any user, any password.
      send_all(fd, --login_prompts > 0 ? "334 UGFzc3dvcmQ6\r\n" : "235 2.7.0 Authentication successful\r\n");
    } else if (verb == "EHLO") {
      send_all(fd, "250-127.0.0.1\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n");
    } else if (verb == "HELO" || verb == "RSET" || verb == "NOOP") {
      send_all(fd, "250 OK\r\n");
    } else if (verb == "AUTH") {
      if (upper(line).find("LOGIN") != std::string::npos) {
        login_prompts = 2;
        send_all(fd, "334 VXNlcm5hbWU6\r\n");
      } else {
        send_all(fd, "235 2.7.0 Authentication successful\r\n");
      }
    } else if (verb == "MAIL" || verb == "RCPT") {
      send_all(fd, "250 2.1.0 OK\r\n");
    } else if (verb == "DATA") {
      send_all(fd, "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
      while (in.next(line) && line != ".") {
      }
      MESSAGES.fetch_add(1);
      send_all(fd, "250 2.0.0 Ok: queued\r\n");
    } else if (verb == "QUIT") {
      send_all(fd, "221 2.0.0 Bye\r\n");
      break;
    } else {
      send_all(fd, "500 5.5.2 Unknown command\r\n");
    }
  }
  ::close(fd);
}

void serve_http(int fd) {
  LineReader in(fd);
  std::string request;
  std::string line;
  if (!in.next(request)) {
    ::close(fd);
    return;
  }
  std::string authorization;
  while (in.next(line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && upper(line.substr(0, colon)) == "AUTHORIZATION") {
      authorization = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  if (!LOGINS.empty() && LOGINS.count(authorization) == 0) {
    send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Basic realm=\"Login\"\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
                 "Unauthorised.\n");
    ::close(fd);
    return;
  }
  std::string status = "200 OK";
  std::string type = "text/html; charset=utf-8";
  std::string body = "<!doctype html><html><head><title>Mailpit</title></head><body>Mailpit stand-in</body></html>";
  if (request.rfind("GET /api/v1/messages?limit=1 ", 0) == 0) {
    const uint64_t n = MESSAGES.load();
    if (MODE == "api-404") {
      status = "404 Not Found";
      type = "text/plain";
      body = "404 page not found";
    } else if (MODE == "api-garbage") {
      type = "application/json";
      body = "{\"total\": 1, \"unread\"";
    } else {
      type = "application/json";
      body = "{\"total\":" + std::to_string(n) + ",\"unread\":" + std::to_string(n) +
             ",\"messages_count\":" + std::to_string(n) + ",\"start\":0,\"tags\":[],\"messages\":[]}";
    }
  }
  send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::close(fd);
}

// Set once a port has taken its first connection.
std::atomic<bool> SMTP_CONNECTED{false};
std::atomic<bool> WEB_CONNECTED{false};

void accept_loop(int listener, void (*serve)(int), std::atomic<bool>* connected) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connected->store(true);
    std::thread(serve, fd).detach();
  }
}

std::string read_mode() {
  if (const char* file = std::getenv("QUARVO_MAILPIT_MODE_FILE")) {
    std::ifstream in(file);
    if (in) {
      std::string mode;
      std::getline(in, mode);
      return mode;
    }
  }
  const char* mode = std::getenv("QUARVO_MAILPIT_MODE");
  return mode != nullptr ? mode : "";
}

// The way Mailpit's command line library ends a run it can't read.
[[noreturn]] void flag_error(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  std::exit(1);
}

// The flags this stand-in knows (those of Mailpit's documentation that Quarvo gives), and whether
// each takes a value.
const std::map<std::string, bool>& known_flags() {
  static const std::map<std::string, bool> flags = {
      {"smtp", true},
      {"listen", true},
      {"database", true},
      {"ui-auth-file", true},
      {"smtp-auth-accept-any", false},
      {"smtp-auth-allow-insecure", false},
      {"disable-version-check", false},
  };
  return flags;
}

// The flags as given, by name (a flag without a value maps to "true").
std::map<std::string, std::string> read_flags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) flag_error("unknown command \"" + arg + "\" for \"mailpit\"");
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto known = known_flags().find(name);
    if (known == known_flags().end()) flag_error("unknown flag: --" + name);
    if (equals != std::string::npos) {
      out[name] = arg.substr(equals + 1);
    } else if (!known->second) {
      out[name] = "true";
    } else {
      if (i + 1 == args.size()) flag_error("flag needs an argument: --" + name);
      out[name] = args[++i];
    }
  }
  return out;
}

// The logins of a password file: its "user:password" lines, as Authorization values.
void read_logins(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "HTTP password file not found: " << file << "\n";
    std::exit(1);
  }
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.find(':') != std::string::npos) LOGINS.insert("Basic " + quarvo::util::base64_encode(line));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* record = std::getenv("QUARVO_MAILPIT_RECORD")) {
    std::ofstream out(record, std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) out << (i > 0 ? " " : "") << args[i];
    out << "\n";
  }
  auto flags = read_flags(args);
  for (const auto& [name, takes_value] : known_flags()) {
    if (flags.count(name) == 0) refuse("Quarvo always gives --" + name);
    if (!takes_value && flags[name] != "true") refuse("--" + name + " given as " + flags[name]);
  }
  if (flags["database"].empty()) refuse("an empty --database");
  const int smtp_port = loopback_port(flags["smtp"]);
  const int web_port = loopback_port(flags["listen"]);
  read_logins(flags["ui-auth-file"]);
  MODE = read_mode();
  std::cout << "mailpit stand-in: mode \"" << MODE << "\"" << std::endl;

  if (MODE.rfind("exit:", 0) == 0) {
    std::cout << "stand-in output before exiting" << std::endl;
    std::cerr << "stand-in error before exiting" << std::endl;
    return std::atoi(MODE.c_str() + 5);
  }
  if (MODE == "crash") std::abort();
  if (MODE == "no-listen") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const int smtp = listen_on(smtp_port);
  const int web = listen_on(web_port);
  std::cout << "[smtpd] accepting on 127.0.0.1:" << smtp_port << std::endl;
  std::cout << "[http] accessible via http://127.0.0.1:" << web_port << "/" << std::endl;
  std::thread(accept_loop, smtp, serve_smtp, &SMTP_CONNECTED).detach();
  std::thread(accept_loop, web, serve_http, &WEB_CONNECTED).detach();
  if (MODE.rfind("exit-after:", 0) == 0) {
    // Counted from the moment Quarvo's readiness check has reached both ports, so that however
    // slowly a busy machine gets there, the exit comes after the start was seen to succeed.
    while (!SMTP_CONNECTED.load() || !WEB_CONNECTED.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(MODE.c_str() + 11)));
    std::cerr << "stand-in exiting as told" << std::endl;
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
