// The upstream of bench/proxy-bodies: a small HTTP/1.1 server on 127.0.0.1 that answers every GET
// with a body of the size its path names (`/bytes/<n>`, sent from memory in 1 MiB writes) and reads
// every request body whole (Content-Length) before it answers "200 ok". One thread per
// connection, keep-alive; it does nothing else, so that both proxies in front of it are measured
// on what they do themselves.
//
//   body_upstream <port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPiece = 1 << 20;

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The value of a header (case-insensitive name) in `head`, or empty.
std::string header(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    const size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

void serve(int fd, const std::vector<char>& pattern) {
  std::vector<char> buf(kPiece);
  std::string pending;
  for (;;) {
    size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buf.data(), static_cast<size_t>(n));
    }
    const std::string head = pending.substr(0, head_end + 4);
    pending.erase(0, head_end + 4);
    const std::string length_text = header(head, "Content-Length");
    unsigned long long body = length_text.empty() ? 0 : std::strtoull(length_text.c_str(), nullptr, 10);
    const size_t already = std::min<unsigned long long>(body, pending.size());
    pending.erase(0, already);
    body -= already;
    while (body > 0) {
      const ssize_t n = ::recv(fd, buf.data(), std::min<unsigned long long>(body, buf.size()), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      body -= static_cast<unsigned long long>(n);
    }
    unsigned long long size = 2;
    if (head.rfind("GET /bytes/", 0) == 0) size = std::strtoull(head.c_str() + 11, nullptr, 10);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    if (!send_all(fd, answer.data(), answer.size())) break;
    if (head.rfind("GET /bytes/", 0) != 0) {
      if (!send_all(fd, "ok", 2)) break;
      continue;
    }
    bool ok = true;
    while (size > 0 && ok) {
      const size_t piece = std::min<unsigned long long>(size, pattern.size());
      ok = send_all(fd, pattern.data(), piece);
      size -= piece;
    }
    if (!ok) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    std::perror("body_upstream");
    return 1;
  }
  std::vector<char> pattern(kPiece);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd, std::cref(pattern)).detach();
  }
}
