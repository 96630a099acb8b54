#pragma once
// The trust store of this platform: NSS databases, changed with NSS's `certutil` (libnss3-tools).
//
// The CA goes into the user's shared database `sql:<home>/.pki/nssdb` (created, with an empty
// password, when it has no cert9.db yet) under the nickname "Quarvo Local CA <id>" with the trust
// "C,," (a CA trusted to issue server certificates). The same is added to, and removed from, the
// database of every Firefox profile that has a cert9.db, in each of firefox_profile_roots. The CA
// counts as added and as present only when the shared database and every such profile hold it,
// and as removed when none holds it any more (a database that never had it included). A folder
// of profiles, or a profile, that is there but can't be looked into fails every operation with a
// sentence that names it: what can't be seen can't be counted as trusting the CA.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/trust_store.hpp"

namespace quarvo::platform {

// `home` is the user's home folder, `config_home` its configuration folder ($XDG_CONFIG_HOME, else
// ~/.config); `path_text` is the PATH that `certutil` is looked up in.
std::unique_ptr<TrustStore> nss_trust_store(std::filesystem::path home, std::filesystem::path config_home,
                                            std::string path_text);

// The nickname of a CA in an NSS database.
std::string nss_nickname(std::string_view id);

// The folders that hold a user's Firefox profiles: the classic one, the XDG ones of newer
// releases (under `config_home`, which Firefox follows, and under ~/.config), Snap's and
// Flatpak's (both of its layouts); each once.
std::vector<std::filesystem::path> firefox_profile_roots(const std::filesystem::path& home,
                                                         const std::filesystem::path& config_home);

}  // namespace quarvo::platform
