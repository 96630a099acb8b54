#pragma once
// The trust store of this platform: NSS databases, changed with NSS's `certutil` (libnss3-tools).
//
// The CA goes into the user's shared database `sql:<home>/.pki/nssdb` (created, with an empty
// password, when it has no cert9.db yet) under the nickname "Quarvo Local CA <id>" with the trust
// "C,," (a CA trusted to issue server certificates). The same is added to, and removed from, the
// database of every Firefox profile found under <home>/.mozilla/firefox/ that has a cert9.db; those
// are a courtesy to Firefox users and their outcome is not reported. Every answer is that of the
// shared database.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/trust_store.hpp"

namespace quarvo::platform {

// `home` is the user's home folder; `path_text` is the PATH that `certutil` is looked up in.
std::unique_ptr<TrustStore> nss_trust_store(std::filesystem::path home, std::string path_text);

// The nickname of a CA in an NSS database.
std::string nss_nickname(std::string_view id);

}  // namespace quarvo::platform
