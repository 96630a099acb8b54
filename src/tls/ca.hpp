#pragma once
// The local certificate authority: one self-signed CA certificate and its private key in the data
// root's "ca" folder, which signs the host certificates kept in "certs". Name constraints confine
// the CA to "localhost" and the names below it, so trusting it vouches for no other site.
//
// Files (PEM, base64 lines of 64 characters, every line ended by CR LF):
//   ca/quarvo-ca.pem       the CA certificate
//   ca/quarvo-ca-key.pem   its private key, unencrypted PKCS#8, readable by the user alone
// Both folders are the user's alone. The pair counts as present when both files exist. Only
// create_ca writes them (key first), only delete_ca_files (trust.hpp) deletes them.
//
// Locks: CA_LOCK is held for the whole of create_ca, issue_host_cert and delete_ca_files, so that
// the CA files never change under an issue. The only nesting in the program is CA_LOCK before a
// cache's own mutex (HOST_CERT_CACHE, CA_TRUST_CACHE); never the other way round.
//
// Everything here blocks (files, key generation): run it on the blocking pool. No function here
// writes to standard error, and no error text ever carries key material.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::tls {

// The loaded CA. Owns all its fields: hand a blocking task a full copy.
struct LocalCa {
  std::string cert_pem;               // quarvo-ca.pem as read
  std::string key_pem;                // quarvo-ca-key.pem as read; never shown or sent
  std::vector<uint8_t> cert_der;      // the certificate's DER, the content of its PEM block
  std::string subject_cn;             // the subject's first common name, when it is text; else ""
  std::string id;                     // SHA-1 of cert_der, 40 lower-case hex digits
  std::vector<uint8_t> subject_der;   // the subject name's DER as in the certificate
  std::vector<uint8_t> subject_key_id;  // the subject key identifier; empty when there is none
  int64_t not_after = 0;              // end of validity, Unix seconds
};

// Guards no data: serialises every change of the CA files and every host-certificate issue.
extern std::mutex CA_LOCK;
// Raised by 1 each time a new CA is written and each time the CA files are removed; cached TLS
// configurations recorded under another value are stale.
extern std::atomic<uint64_t> CA_GENERATION;

// How much validity a stored certificate must have left to be used again: more than 30 days.
inline constexpr int64_t kRenewBeforeSeconds = 2592000;

// The current time in whole Unix seconds (UTC), the fraction dropped.
int64_t unix_now();

// The data root's "ca" and "certs" folders, and the two CA files.
std::filesystem::path ca_dir();
std::filesystem::path certs_dir();
std::filesystem::path ca_cert_path();
std::filesystem::path ca_key_path();

// Replaces the file at `path` with `bytes` through "<path>.tmp" and a rename, so a reader sees the
// whole old or the whole new file. The file's folder is created (with every missing ancestor) for
// the user alone. A private key's temporary file is the user's alone from its creation, before its
// first byte, and its folder is narrowed to the user when it was wider. Errors: "Cannot create {}: {}"
// (folder), "Cannot write {}: {}" (the temporary file when writing fails, the target when the
// rename fails; the temporary file is then removed).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_key);

// The stored CA: none when either file is missing, else the loaded record, else "Cannot read {}:
// {}", "Bad CA certificate: {}" or "Bad CA key: {}" (a key that is not the certificate's counts as
// a bad key). Reads only and takes no lock: callers that need the files to stay as read hold
// CA_LOCK.
Result<std::optional<LocalCa>> ensure_ca();

// The CA to use, made when needed: the stored one while it has more than 30 days left, else (no CA,
// a CA that doesn't load, 30 days or less left) a new key and certificate, written key first after
// the "certs" folder is deleted, which raises CA_GENERATION and empties the host-certificate cache.
// Holds CA_LOCK throughout. Errors: the key generator's or certificate builder's text,
// write_file_atomic's, or "The Quarvo CA could not be saved." when the new files don't load back.
Result<LocalCa> create_ca();
Result<LocalCa> create_ca(int64_t now);

}  // namespace quarvo::tls
