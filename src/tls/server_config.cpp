#include "tls/server_config.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

#include "platform/files.hpp"
#include "tls/ca.hpp"
#include "tls/host_cert.hpp"
#include "tls/host_cert_cache.hpp"
#include "tls/openssl.hpp"
#include "util/host_name.hpp"

namespace quarvo::tls {
namespace {

constexpr int64_t kRenewBefore = 2592000;  // 30 days
// Picks "http/1.1" from the client's offer, else "http/1.0" (both are served the same way); an
// offer with neither ends the handshake (with the no_application_protocol alert) rather than
// leaving the client to speak a protocol we don't.
int select_http1(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                 unsigned int in_length, void*) {
  static constexpr std::string_view kPreferred[] = {"http/1.1", "http/1.0"};
  for (const std::string_view wanted : kPreferred) {
    unsigned int at = 0;
    while (at < in_length) {
      const unsigned int length = in[at];
      if (at + 1 + length > in_length) break;
      if (length == wanted.size() && std::memcmp(in + at + 1, wanted.data(), length) == 0) {
        *out = in + at + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void free_ctx(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

}  // namespace

Result<std::shared_ptr<SSL_CTX>> build_server_config(std::string_view cert_pem, std::string_view key_pem) {
  auto der = ossl::first_pem_block(cert_pem);
  if (!der) return fail(der.error());
  auto cert = ossl::parse_der_certificate(*der);
  if (!cert) return fail(cert.error());
  auto key = ossl::read_private_key(key_pem);
  if (!key) return fail(key.error());

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), free_ctx);
  if (!ctx) return fail(ossl::error_text("Couldn't create the TLS configuration."));
  SSL_CTX* c = ctx.get();
  const bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                                              "TLS_CHACHA20_POLY1305_SHA256") == 1 &&
                  SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                             "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
                  SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") == 1 &&
                  SSL_CTX_use_certificate(c, cert->get()) == 1 && SSL_CTX_use_PrivateKey(c, key->get()) == 1 &&
                  SSL_CTX_check_private_key(c) == 1;
  if (!ok) return fail(ossl::error_text("The TLS configuration could not be built."));
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // A TLS 1.2 client can't renegotiate: the session's only reads and writes are the request's.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(c, select_http1, nullptr);
  return ctx;
}

SigningBudget::SigningBudget(double burst, double per_second)
    : burst_(burst), per_second_(per_second), left_(burst) {}

void SigningBudget::refill(Clock::time_point now) {
  if (last_ && now > *last_) {
    left_ = std::min(burst_, left_ + std::chrono::duration<double>(now - *last_).count() * per_second_);
  }
  if (!last_ || now > *last_) last_ = now;
}

bool SigningBudget::take(Clock::time_point now) {
  std::lock_guard guard(lock_);
  refill(now);
  if (left_ < 1) return false;
  left_ -= 1;
  return true;
}

bool SigningBudget::available(Clock::time_point now) {
  std::lock_guard guard(lock_);
  refill(now);
  return left_ >= 1;
}

void SigningBudget::reset(double burst, double per_second) {
  std::lock_guard guard(lock_);
  burst_ = burst;
  per_second_ = per_second;
  left_ = burst;
  last_.reset();
}

SigningBudget& MADE_UP_SIGNINGS = *new SigningBudget(kMadeUpSigningBurst, kMadeUpSigningsPerSecond);

Result<std::shared_ptr<SSL_CTX>> server_config_for_host(std::string_view host) {
  return server_config_for_host(host, environment_domains());
}

std::shared_ptr<SSL_CTX> cached_server_config(std::string_view host,
                                              const std::vector<std::string>& environment_domains) {
  if (!util::is_localhost_name(host)) return nullptr;
  const uint64_t generation = CA_GENERATION.load();
  if (!stored_certificate_name(host, environment_domains)) {
    if (auto made = MEMORY_CERT_CACHE.find(host, generation, unix_now())) return made;
    // Past the budget the name gets localhost's, which is nearly always cached.
    if (!MADE_UP_SIGNINGS.available(SigningBudget::Clock::now())) {
      return HOST_CERT_CACHE.find("localhost", generation, unix_now());
    }
    return nullptr;
  }
  return HOST_CERT_CACHE.find(host, generation, unix_now());
}

namespace {

// A name no environment has: its own certificate, made in memory and kept only in
// MEMORY_CERT_CACHE, so that a made-up name never leaves a key file behind.
Result<std::shared_ptr<SSL_CTX>> memory_server_config(std::string_view host, uint64_t generation) {
  if (auto cached = MEMORY_CERT_CACHE.find(host, generation, unix_now())) return cached;
  auto made = issue_memory_host_cert(host, unix_now());
  if (!made) return fail(made.error());
  auto config = build_server_config(made->cert_pem, made->key_pem);
  OPENSSL_cleanse(made->key_pem.data(), made->key_pem.size());
  if (!config) return fail(config.error());
  MEMORY_CERT_CACHE.put(std::string(host), HostConfigEntry{*config, generation, made->not_after - kRenewBefore});
  return config;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> server_config_for_host(std::string_view host,
                                                        const std::vector<std::string>& environment_domains) {
  // A name outside localhost is refused by the issuer before anything is looked up.
  if (!util::is_localhost_name(host)) return fail(issue_host_cert(host, unix_now(), {}).error());
  const uint64_t generation = CA_GENERATION.load();
  if (!stored_certificate_name(host, environment_domains)) {
    if (auto made = MEMORY_CERT_CACHE.find(host, generation, unix_now())) return made;
    if (!MADE_UP_SIGNINGS.take(SigningBudget::Clock::now())) return server_config_for_host("localhost", environment_domains);
    return memory_server_config(host, generation);
  }
  if (auto cached = HOST_CERT_CACHE.find(host, generation, unix_now())) return cached;
  auto files = issue_host_cert(host, unix_now(), environment_domains);
  if (!files) return fail(files.error());
  auto cert_pem = platform::read_file(files->cert_path);
  if (!cert_pem) return fail(cert_pem.error());
  auto key_pem = platform::read_file(files->key_path);
  if (!key_pem) return fail(key_pem.error());
  auto config = build_server_config(*cert_pem, *key_pem);
  if (!config) return fail(config.error());
  HOST_CERT_CACHE.put(files->name, HostConfigEntry{*config, generation, files->not_after - kRenewBefore});
  return config;
}

}  // namespace quarvo::tls
