// Host-certificate issuing against the least OpenSSL work the same answer needs.
//
//   reuse:  issue_host_cert with a stored pair (read two files, parse, check against the CA)
//           vs. reading the two files and parsing them with nothing else
//   issue:  issue_host_cert with no stored pair (key, certificate, two atomic writes, read back)
//           vs. one P-256 key and one signed certificate made in memory, and vs. the same written
//           as two files with the same durability (write, fsync, rename)
//
// Usage: tls_issue_bench [rounds]. Prints each figure and the ratio ours / peer.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/data_root.hpp"
#include "platform/files.hpp"
#include "tls/ca.hpp"
#include "tls/host_cert.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double micros_per_call(int rounds, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read and parse the pair, as any server loading its certificate would.
void peer_reuse(const std::filesystem::path& cert, const std::filesystem::path& key) {
  const std::string c = slurp(cert), k = slurp(key);
  BIO* cb = BIO_new_mem_buf(c.data(), static_cast<int>(c.size()));
  BIO* kb = BIO_new_mem_buf(k.data(), static_cast<int>(k.size()));
  X509_free(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  EVP_PKEY_free(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO_free(kb);
}

// A key and a signed certificate; stored as two durable files when `dir` is given.
void peer_issue(EVP_PKEY* ca_key, const std::filesystem::path* dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, ca_key, EVP_sha256());
  BIO* cert_out = BIO_new(BIO_s_mem());
  BIO* key_out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_out, x);
  PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (dir != nullptr) {
    for (auto [bio, name] : {std::pair{key_out, "peer-key.pem"}, std::pair{cert_out, "peer.pem"}}) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      const auto temp = *dir / (std::string(name) + ".tmp");
      (void)quarvo::platform::replace_file(*dir / name, temp, std::string_view(data, static_cast<size_t>(n)));
    }
  }
  BIO_free(cert_out);
  BIO_free(key_out);
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarvo;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto root = std::filesystem::temp_directory_path() / ("quarvo-bench-" + std::to_string(platform::current_pid()));
  std::filesystem::create_directories(root);
  core::set_data_root(root);

  auto ca = tls::create_ca();
  if (!ca) {
    std::fprintf(stderr, "%s\n", ca.error().c_str());
    return 1;
  }
  auto first = tls::issue_host_cert("localhost", tls::unix_now(), {});
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    return 1;
  }
  const int64_t now = tls::unix_now();

  const double ours_reuse = micros_per_call(rounds, [&] { (void)tls::issue_host_cert("localhost", now, {}); });
  const double peer_reuse_us = micros_per_call(rounds, [&] { peer_reuse(first->cert_path, first->key_path); });

  const double ours_issue = micros_per_call(rounds / 4 + 1, [&] {
    std::filesystem::remove(first->cert_path);
    (void)tls::issue_host_cert("localhost", now, {});
  });
  BIO* kb = BIO_new_mem_buf(ca->key_pem.data(), static_cast<int>(ca->key_pem.size()));
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const double peer_issue_us = micros_per_call(rounds / 4 + 1, [&] { peer_issue(ca_key, nullptr); });
  const auto peer_dir = root / "peer";
  std::filesystem::create_directories(peer_dir);
  const double peer_files_us = micros_per_call(rounds / 4 + 1, [&] { peer_issue(ca_key, &peer_dir); });
  EVP_PKEY_free(ca_key);

  std::printf("reuse: ours %.1f us, peer %.1f us, ratio %.2f\n", ours_reuse, peer_reuse_us,
              ours_reuse / peer_reuse_us);
  std::printf("issue: ours %.1f us, peer in memory %.1f us, ratio %.2f\n", ours_issue, peer_issue_us,
              ours_issue / peer_issue_us);
  std::printf("issue: ours %.1f us, peer with durable files %.1f us, ratio %.2f\n", ours_issue,
              peer_files_us, ours_issue / peer_files_us);
  std::filesystem::remove_all(root);
  return 0;
}
