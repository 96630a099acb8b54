#pragma once
// The TLS server configuration for one host name: its host certificate (tls/host_cert.hpp) and
// key, TLS 1.2 and 1.3, the groups X25519, P-256 and P-384, no client certificates, the host
// certificate alone as the chain, and HTTP/1.x as the application protocol: "http/1.1" when the
// client offers it, else "http/1.0"; a client that offers protocols without either fails the
// handshake (the proxy speaks HTTP/1.x only; a client that offers none is served HTTP/1.1).
//
// Built once per name and kept until the CA changes or the certificate has 30 days left, so a
// connection normally costs one lookup before its handshake. Where the certificate comes from is
// chosen for every connection from the environments as they are now: "localhost", the shared
// tools' names and the environments' domains have their stored certificates (HOST_CERT_CACHE);
// any other localhost name gets one made in memory for that name alone and never written to disk
// (MEMORY_CERT_CACHE), so a browser that asks for a name nobody made an environment for gets a
// certificate it accepts and then Quarvo's 404 page, not a warning about the name.
//
// Such names come from any web page (an image's address can name a new one each time), so how
// many certificates they cost is not theirs to choose: new ones are made within a budget (a
// burst, then a few a second, MADE_UP_SIGNINGS), and beyond it a name without one is answered
// with the "localhost" certificate; its connection reaches the 404 page all the same.
//
// server_config_for_host blocks (files, certificate issuing): run it on the blocking pool.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "util/result.hpp"

namespace quarvo::tls {

// The cached configuration of `host`'s certificate, or a new one (stored in its cache under the
// name). Errors are issue_host_cert's (or issue_memory_host_cert's) texts, or the file or TLS
// library's text for the step that failed. The first form reads the environments' domains from
// environments.json; the second takes them from a caller that has them at hand.
Result<std::shared_ptr<SSL_CTX>> server_config_for_host(std::string_view host);
Result<std::shared_ptr<SSL_CTX>> server_config_for_host(std::string_view host,
                                                        const std::vector<std::string>& environment_domains);

// The cached configuration of the certificate `host` is answered with, when there is one that is
// still good: no file is read and nothing is issued, so a connection may ask it on its own
// thread before its handshake, and go to the blocking pool only when it answers none.
std::shared_ptr<SSL_CTX> cached_server_config(std::string_view host,
                                              const std::vector<std::string>& environment_domains);

// A budget of signings: `burst` at once, refilled at `per_second`. Safe from any thread.
class SigningBudget {
 public:
  using Clock = std::chrono::steady_clock;
  SigningBudget(double burst, double per_second);
  // Takes one signing when there is one at `now`.
  bool take(Clock::time_point now);
  // Whether take would succeed at `now` (nothing taken).
  bool available(Clock::time_point now);
  void reset(double burst, double per_second);

 private:
  void refill(Clock::time_point now);
  std::mutex lock_;
  double burst_;
  double per_second_;
  double left_;
  std::optional<Clock::time_point> last_;
};

inline constexpr double kMadeUpSigningBurst = 16;
inline constexpr double kMadeUpSigningsPerSecond = 4;
// The budget of certificates for names no environment has.
extern SigningBudget& MADE_UP_SIGNINGS;

// A configuration from a PEM certificate and key, as above.
Result<std::shared_ptr<SSL_CTX>> build_server_config(std::string_view cert_pem, std::string_view key_pem);

}  // namespace quarvo::tls
