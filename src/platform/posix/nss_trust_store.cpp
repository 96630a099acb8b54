#include "platform/posix/nss_trust_store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "util/os_error.hpp"

namespace quarvo::platform {
namespace {

class NssTrustStore final : public TrustStore {
 public:
  NssTrustStore(std::filesystem::path home, std::string path_text)
      : home_(std::move(home)), path_text_(std::move(path_text)) {}

  Result<bool> add(std::string_view id, const std::filesystem::path& cert_file) override {
    const auto shared = shared_db();
    if (!path_exists(shared / "cert9.db")) {
      // A failure here shows in the add below, which then finds no database.
      if (create_private_dir(shared, false)) {
        (void)certutil({"-N", "-d", db_spec(shared), "--empty-password"});
      }
    }
    const std::vector<std::string> add_args = {"-A", "-n", nss_nickname(id), "-t", "C,,", "-a", "-i",
                                               cert_file.string()};
    auto added = certutil(with_db(add_args, shared));
    if (!added || !*added) return added;
    bool all = true;
    for (const auto& profile : firefox_dbs()) {
      auto in_profile = certutil(with_db(add_args, profile));
      if (!in_profile) return in_profile;
      all = all && *in_profile;
    }
    return all;
  }

  // Trusted only where every database a browser of this user reads holds it: a Firefox profile
  // without it shows the certificates as unknown.
  Result<bool> contains(std::string_view id) override {
    const std::vector<std::string> args = {"-L", "-n", nss_nickname(id)};
    auto found = certutil(with_db(args, shared_db()));
    if (!found || !*found) return found;
    for (const auto& profile : firefox_dbs()) {
      auto in_profile = certutil(with_db(args, profile));
      if (!in_profile || !*in_profile) return in_profile;
    }
    return true;
  }

  Result<bool> contains_any(std::string_view id) override {
    const std::vector<std::string> args = {"-L", "-n", nss_nickname(id)};
    for (const auto& db : every_db()) {
      auto found = certutil(with_db(args, db));
      if (!found || *found) return found;
    }
    return false;
  }

  // Done when no database holds it afterwards: one that never had it (a profile made after HTTPS
  // was enabled, or the shared one when only a profile kept it) is no failure.
  Result<bool> remove(std::string_view id) override {
    const std::vector<std::string> args = {"-D", "-n", nss_nickname(id)};
    bool none_left = true;
    for (const auto& db : every_db()) {
      auto removed = certutil(with_db(args, db));
      if (!removed) return removed;
      if (*removed) continue;
      auto still = certutil(with_db({"-L", "-n", nss_nickname(id)}, db));
      if (!still) return still;
      none_left = none_left && !*still;
    }
    return none_left;
  }

  const TrustStoreTexts& texts() const override { return nss_trust_store_texts(); }

 private:
  std::filesystem::path shared_db() const { return home_ / ".pki" / "nssdb"; }

  static std::string db_spec(const std::filesystem::path& dir) { return "sql:" + dir.string(); }

  static std::vector<std::string> with_db(std::vector<std::string> args,
                                          const std::filesystem::path& dir) {
    args.insert(args.begin() + 1, {"-d", db_spec(dir)});
    return args;
  }

  // The shared database, then the profiles'.
  std::vector<std::filesystem::path> every_db() const {
    auto dbs = firefox_dbs();
    dbs.insert(dbs.begin(), shared_db());
    return dbs;
  }

  // The profiles with a current (SQLite) database, in name order, each once (one folder may be
  // reached through a link from another place). The old cert8.db format is left alone: Firefox
  // has not written it for years.
  std::vector<std::filesystem::path> firefox_dbs() const {
    std::vector<std::filesystem::path> out;
    std::vector<std::filesystem::path> seen;
    for (const auto& root : firefox_profile_roots(home_)) {
      std::error_code ec;
      std::filesystem::directory_iterator it(root, ec);
      for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec) || !path_exists(it->path() / "cert9.db")) continue;
        auto real = std::filesystem::canonical(it->path(), dir_ec);
        if (dir_ec) real = it->path();
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        out.push_back(it->path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<bool> certutil(std::vector<std::string> args) const {
    const auto program = find_program("certutil", path_text_);
    if (!program) return fail("Couldn't run certutil: " + util::os_error_text(ENOENT));
    auto code = run_and_wait(Command{*program, std::move(args), {}, std::nullopt});
    if (!code) return fail(code.error());  // names certutil
    return *code == 0;
  }

  std::filesystem::path home_;
  std::string path_text_;
};

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

}  // namespace

std::string nss_nickname(std::string_view id) { return "Quarvo Local CA " + std::string(id); }

std::vector<std::filesystem::path> firefox_profile_roots(const std::filesystem::path& home) {
  return {
      home / ".mozilla" / "firefox",
      home / ".config" / "mozilla" / "firefox",  // the XDG place of newer Firefox releases
      home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
      home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
      home / ".var" / "app" / "org.mozilla.firefox" / "config" / "mozilla" / "firefox",
  };
}

std::unique_ptr<TrustStore> nss_trust_store(std::filesystem::path home, std::string path_text) {
  return std::make_unique<NssTrustStore>(std::move(home), std::move(path_text));
}

std::unique_ptr<TrustStore> user_trust_store() {
  return nss_trust_store(home_folder(), path_variable());
}

}  // namespace quarvo::platform
