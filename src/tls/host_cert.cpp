#include "tls/host_cert.hpp"

#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "platform/files.hpp"
#include "tls/certificates.hpp"
#include "tls/openssl.hpp"
#include "util/host_name.hpp"
#include "util/utf8.hpp"

namespace quarvo::tls {

std::string certificate_name(std::string_view host, const std::vector<std::string>& environment_domains) {
  if (host == "localhost" || host == "phpmyadmin.localhost" || host == "mail.localhost") {
    return std::string(host);
  }
  for (const auto& domain : environment_domains) {
    if (util::ascii_lower(domain) == host) return std::string(host);
  }
  return "localhost";
}

bool stored_certificate_name(std::string_view host, const std::vector<std::string>& environment_domains) {
  return certificate_name(host, environment_domains) == host;
}

std::pair<std::filesystem::path, std::filesystem::path> host_cert_paths(std::string_view host) {
  const std::string name(host);
  return {certs_dir() / (name + ".pem"), certs_dir() / (name + "-key.pem")};
}

std::optional<int64_t> load_host_cert(std::string_view host, const LocalCa& ca, int64_t now) {
  const auto [cert_path, key_path] = host_cert_paths(host);
  auto cert = platform::read_file(cert_path);
  if (!cert) return std::nullopt;
  auto key = platform::read_file(key_path);
  if (!key) return std::nullopt;
  return check_host_pair(*cert, *key, host, ca, now);
}

Result<HostCertFiles> issue_host_cert(std::string_view host) {
  // The environments are read before CA_LOCK is taken: the lock guards the CA files only.
  if (!util::is_localhost_name(host)) return issue_host_cert(host, unix_now(), {});
  return issue_host_cert(host, unix_now(), environment_domains());
}

Result<HostCertFiles> issue_host_cert(std::string_view host, int64_t now,
                                      const std::vector<std::string>& environment_domains) {
  if (!util::is_localhost_name(host)) {
    return fail(fmt::format("Quarvo only issues certificates for localhost domains, not \"{}\".", host));
  }
  const std::string name = certificate_name(host, environment_domains);
  std::lock_guard lock(CA_LOCK);
  auto stored = ensure_ca();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("HTTPS isn't set up. Enable HTTPS in Settings.");
  const LocalCa& ca = **stored;
  auto [cert_path, key_path] = host_cert_paths(name);
  if (auto not_after = load_host_cert(name, ca, now)) {
    return HostCertFiles{cert_path, key_path, *not_after, name};
  }
  auto made = build_host_cert(ca, name, now);
  if (!made) return fail(made.error());
  if (auto s = write_file_atomic(key_path, made->key_pem, true); !s) return fail(s.error());
  if (auto s = write_file_atomic(cert_path, made->cert_pem, false); !s) return fail(s.error());
  auto not_after = load_host_cert(name, ca, now);
  if (!not_after) return fail("The new certificate could not be read back.");
  return HostCertFiles{cert_path, key_path, *not_after, name};
}

namespace {

// The one key of every certificate made in memory: made once, for as long as the program runs,
// and never written anywhere (such a certificate vouches only for a name that leads to the 404
// page). Empty when it couldn't be made.
struct MadeUpKey {
  std::mutex lock;
  std::string pem;
};

Result<std::string> made_up_key() {
  static MadeUpKey* key = new MadeUpKey();  // never destroyed: blocking jobs may run after main
  std::lock_guard guard(key->lock);
  if (key->pem.empty()) {
    auto made = ossl::new_p256_key();
    if (!made) return fail(made.error());
    auto pem = ossl::private_key_pem(made->get());
    if (!pem) return fail(pem.error());
    key->pem = std::move(*pem);
  }
  return key->pem;
}

}  // namespace

Result<MemoryHostCert> issue_memory_host_cert(std::string_view host, int64_t now) {
  if (!util::is_localhost_name(host)) {
    return fail(fmt::format("Quarvo only issues certificates for localhost domains, not \"{}\".", host));
  }
  std::optional<LocalCa> ca;
  {
    std::lock_guard lock(CA_LOCK);
    auto stored = ensure_ca();
    if (!stored) return fail(stored.error());
    if (!*stored) return fail("HTTPS isn't set up. Enable HTTPS in Settings.");
    ca = std::move(**stored);
  }
  auto key = made_up_key();
  if (!key) return fail(key.error());
  auto made = build_host_cert(*ca, host, now, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!made) return fail(made.error());
  const auto not_after = check_host_pair(made->cert_pem, made->key_pem, host, *ca, now);
  if (!not_after) return fail("The new certificate could not be read back.");
  return MemoryHostCert{std::move(made->cert_pem), std::move(made->key_pem), *not_after};
}

}  // namespace quarvo::tls
