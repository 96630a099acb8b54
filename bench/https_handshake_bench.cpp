// Full TLS handshakes per second against one server: each on a new TCP connection with a server
// name, no session reuse, closed after the handshake with a close notification. Prints the count
// per second.
//
//   https_handshake_bench <port> <server name> <seconds> <client threads>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <server name> <seconds> <client threads>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string name = argv[2];
  const double seconds = std::atof(argv[3]);
  const int threads = std::atoi(argv[4]);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof(alpn) - 1);
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, name.c_str());
        ok = ok && SSL_connect(ssl) == 1;
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        (ok ? done : failed)++;
      }
    });
  }
  for (auto& t : pool) t.join();
  std::printf("%.1f %ld\n", static_cast<double>(done.load()) / seconds, failed.load());
  SSL_CTX_free(ctx);
  return 0;
}
