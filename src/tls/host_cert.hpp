#pragma once
// Host certificates: the leaf certificate and key for one localhost name, signed by the local CA
// and kept in the data root's "certs" folder as "<name>.pem" and "<name>-key.pem" (the CA files'
// PEM form; the key the user's alone). Both the HTTPS termination and the web-server launchers
// (which let Nginx or Apache serve HTTPS themselves) ask for them through issue_host_cert.
//
// Certificates are stored only for "localhost", the two shared tools' names and the domains of
// existing environments: issue_host_cert answers any other localhost name with the "localhost"
// pair, so that a page that makes the browser connect to ever new names can't make the program
// write key files without end. The HTTPS termination serves such a name a certificate of its own
// all the same, made in memory by issue_memory_host_cert and never written anywhere (the
// termination keeps a few of them in a small cache, host_cert_cache.hpp). A stored pair is reused
// while it has more than 30 days left and still belongs to the current CA and name; otherwise a
// new one replaces it.
//
// Blocking and holding CA_LOCK: run on the blocking pool, holding no other lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/ca.hpp"
#include "util/result.hpp"

namespace quarvo::tls {

struct HostCertFiles {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  int64_t not_after = 0;  // the certificate's end of validity, Unix seconds
  std::string name;       // the name the certificate is for: the one asked for, or "localhost"
};

// The name a certificate is issued for when `host` is asked for: `host` itself when it is
// "localhost", "phpmyadmin.localhost", "mail.localhost" or one of `environment_domains` (compared
// lower-cased), else "localhost".
std::string certificate_name(std::string_view host, const std::vector<std::string>& environment_domains);

// Whether `host`'s certificate is one kept in the certs folder: certificate_name names `host`
// itself.
bool stored_certificate_name(std::string_view host, const std::vector<std::string>& environment_domains);

// The domains of the environments in environments.json; empty when it can't be read.
std::vector<std::string> environment_domains();

// The certificate and key files of `host`, for a host that is_localhost_name admits. Errors: "Quarvo
// only issues certificates for localhost domains, not \"{}\"." (nothing touched, no lock taken) when
// it is not such a name; "HTTPS isn't set up. Enable HTTPS in Settings." without a CA; ensure_ca's
// text for a CA that doesn't load; the library's or write_file_atomic's text; "The new certificate
// could not be read back." when the new pair fails the reuse test.
Result<HostCertFiles> issue_host_cert(std::string_view host);
Result<HostCertFiles> issue_host_cert(std::string_view host, int64_t now,
                                      const std::vector<std::string>& environment_domains);

// A certificate and key for `host` (any name is_localhost_name admits), signed by the stored CA and
// made in memory alone: nothing is written, and the texts go only to their caller. The key is one
// for every such certificate, made once and kept in memory only, so that a new name costs one
// signature and no key generation.
struct MemoryHostCert {
  std::string cert_pem;
  std::string key_pem;
  int64_t not_after = 0;  // the certificate's end of validity, Unix seconds
};
// Errors as issue_host_cert's: the localhost-domains sentence (no lock taken), "HTTPS isn't set
// up. Enable HTTPS in Settings.", ensure_ca's text, the library's text, or "The new certificate
// could not be read back." when the new pair fails the reuse test. Holds CA_LOCK while it reads
// the CA, not while it makes the key.
Result<MemoryHostCert> issue_memory_host_cert(std::string_view host, int64_t now);

// The certificate path and the key path of `host` in certs_dir().
std::pair<std::filesystem::path, std::filesystem::path> host_cert_paths(std::string_view host);

// The stored pair of `host` when it may be used with `ca` at `now`: its not-after time; none when
// a file is missing or broken, the key isn't the certificate's, 30 days or less are left, or it was
// issued by another CA or for another name. Reports nothing and deletes nothing.
std::optional<int64_t> load_host_cert(std::string_view host, const LocalCa& ca, int64_t now);

}  // namespace quarvo::tls
