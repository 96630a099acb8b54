#pragma once
// The current user's trusted root certificates: the store that makes browsers accept the host
// certificates of the local certificate authority. On Windows it is the user's Root store, reached
// with `certutil -user`; here it is the user's NSS database (`sql:$HOME/.pki/nssdb`, which Chromium
// browsers read) and every Firefox profile's database, reached with NSS's `certutil`.
//
// A certificate authority is named in the store by its id, the SHA-1 thumbprint of its DER as 40
// lower-case hexadecimal digits. Every operation runs the store's tool once per database and
// answers only whether the tool ended with exit code 0: a refusal by the user (a dialog on
// Windows) or a locked database looks the same, so callers check afterwards with `contains`.
// Operations block on child processes; callers run them on the blocking pool. An implementation
// is safe to call from several threads at once.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::platform {

// What the user is told about the store, in this platform's terms. One row per platform, all in
// one table (trust_store.cpp), so the Windows wording and ours stay side by side.
struct TrustStoreTexts {
  std::string_view add_failed;     // adding ended in failure, or the CA is still missing
  std::string_view remove_failed;  // removing ended in failure, or the CA is still there
  std::string_view not_trusted;    // HTTPS is on but the store doesn't hold the CA
};

const TrustStoreTexts& windows_trust_store_texts();
const TrustStoreTexts& nss_trust_store_texts();

class TrustStore {
 public:
  virtual ~TrustStore() = default;

  // Each answers whether the store's tool ended with exit code 0, or "Couldn't run certutil: {}"
  // with the system's text when the tool could not be started.
  // Adds the certificate in the PEM file `cert_file` as a trusted root named by `id`.
  virtual Result<bool> add(std::string_view id, const std::filesystem::path& cert_file) = 0;
  // Whether a certificate named by `id` is in the store: where the store has several databases,
  // in every one of them.
  virtual Result<bool> contains(std::string_view id) = 0;
  // Whether any database of the store holds it (a removal is due then); a store of one database
  // answers as contains does.
  virtual Result<bool> contains_any(std::string_view id) { return contains(id); }
  // Takes the certificate named by `id` out of the store (out of every database that holds it).
  virtual Result<bool> remove(std::string_view id) = 0;

  virtual const TrustStoreTexts& texts() const = 0;
};

// This platform's store of the current user.
std::unique_ptr<TrustStore> user_trust_store();

}  // namespace quarvo::platform
