#include "platform/posix/nss_trust_store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::platform {
namespace {

class NssTrustStore final : public TrustStore {
 public:
  NssTrustStore(std::filesystem::path home, std::filesystem::path config_home, std::string path_text)
      : home_(std::move(home)), config_home_(std::move(config_home)), path_text_(std::move(path_text)) {}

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
    const Profiles profiles = firefox_dbs();
    auto added = certutil(with_db(add_args, shared));
    if (!added || !*added) return added;
    bool all = true;
    for (const auto& profile : profiles.dbs) {
      auto in_profile = certutil(with_db(add_args, profile));
      if (!in_profile) return in_profile;
      all = all && *in_profile;
    }
    if (profiles.problem) return fail(*profiles.problem);
    return all;
  }

  // Trusted only where every database a browser of this user reads holds it: a Firefox profile
  // without it shows the certificates as unknown.
  Result<bool> contains(std::string_view id) override {
    const std::vector<std::string> args = {"-L", "-n", nss_nickname(id)};
    const Profiles profiles = firefox_dbs();
    if (profiles.problem) return fail(*profiles.problem);
    auto found = certutil(with_db(args, shared_db()));
    if (!found || !*found) return found;
    for (const auto& profile : profiles.dbs) {
      auto in_profile = certutil(with_db(args, profile));
      if (!in_profile || !*in_profile) return in_profile;
    }
    return true;
  }

  Result<bool> contains_any(std::string_view id) override {
    const std::vector<std::string> args = {"-L", "-n", nss_nickname(id)};
    auto shared = certutil(with_db(args, shared_db()));
    if (!shared || *shared) return shared;
    const Profiles profiles = firefox_dbs();
    for (const auto& db : profiles.dbs) {
      auto found = certutil(with_db(args, db));
      if (!found || *found) return found;
    }
    if (profiles.problem) return fail(*profiles.problem);
    return false;
  }

  // Done when no database holds it afterwards: one that never had it (a profile made after HTTPS
  // was enabled, or the shared one when only a profile kept it) is no failure.
  Result<bool> remove(std::string_view id) override {
    // Out of every database that can be reached, even when a folder of profiles can't be: that
    // one is named afterwards.
    const std::vector<std::string> args = {"-D", "-n", nss_nickname(id)};
    const Profiles profiles = firefox_dbs();
    std::vector<std::filesystem::path> dbs = profiles.dbs;
    dbs.insert(dbs.begin(), shared_db());
    bool none_left = true;
    for (const auto& db : dbs) {
      auto removed = certutil(with_db(args, db));
      if (!removed) return removed;
      if (*removed) continue;
      auto still = certutil(with_db({"-L", "-n", nss_nickname(id)}, db));
      if (!still) return still;
      none_left = none_left && !*still;
    }
    if (profiles.problem) return fail(*profiles.problem);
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

  // The profiles found, and the sentence about the first folder that is there but can't be
  // looked into (the profiles of the others are still found).
  struct Profiles {
    std::vector<std::filesystem::path> dbs;
    std::optional<std::string> problem;
  };

  // The profiles with a current (SQLite) database, in name order, each once (one folder may be
  // reached through a link from another place). The old cert8.db format is left alone: Firefox
  // has not written it for years. A folder that is missing holds none.
  Profiles firefox_dbs() const {
    Profiles found;
    const auto unreachable = [&found](const std::filesystem::path& folder, const std::error_code& ec) {
      if (found.problem) return;
      found.problem = fmt::format("Firefox's profiles in {} can't be read ({}), so Quarvo can't tell whether Firefox "
                                  "trusts its certificate authority.",
                                  util::path_text(folder), util::os_error_text(ec));
    };
    const auto missing = [](const std::error_code& ec) {
      return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    };
    std::vector<std::filesystem::path>& out = found.dbs;
    std::vector<std::filesystem::path> seen;
    for (const auto& root : firefox_profile_roots(home_, config_home_)) {
      std::error_code ec;
      std::filesystem::directory_iterator it(root, ec);
      for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec)) continue;
        const auto db = std::filesystem::symlink_status(it->path() / "cert9.db", dir_ec);
        if (dir_ec && !missing(dir_ec)) {
          unreachable(it->path(), dir_ec);
          continue;
        }
        if (!std::filesystem::exists(db)) continue;
        auto real = std::filesystem::canonical(it->path(), dir_ec);
        if (dir_ec) real = it->path();
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        out.push_back(it->path());
      }
      if (ec && !missing(ec)) unreachable(root, ec);
    }
    std::sort(out.begin(), out.end());
    return found;
  }

  Result<bool> certutil(std::vector<std::string> args) const {
    const auto program = find_program("certutil", path_text_);
    if (!program) return fail("Couldn't run certutil: " + util::os_error_text(ENOENT));
    auto code = run_and_wait(Command{*program, std::move(args), {}, std::nullopt});
    if (!code) return fail(code.error());  // names certutil
    return *code == 0;
  }

  std::filesystem::path home_;
  std::filesystem::path config_home_;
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

std::vector<std::filesystem::path> firefox_profile_roots(const std::filesystem::path& home,
                                                         const std::filesystem::path& config_home) {
  std::vector<std::filesystem::path> roots = {
      home / ".mozilla" / "firefox",
      config_home / "mozilla" / "firefox",       // the XDG place of newer Firefox releases
      home / ".config" / "mozilla" / "firefox",  // the same where XDG_CONFIG_HOME is set elsewhere
      home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
      home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
      home / ".var" / "app" / "org.mozilla.firefox" / "config" / "mozilla" / "firefox",
  };
  if (roots[1] == roots[2]) roots.erase(roots.begin() + 2);
  return roots;
}

std::unique_ptr<TrustStore> nss_trust_store(std::filesystem::path home, std::filesystem::path config_home,
                                            std::string path_text) {
  return std::make_unique<NssTrustStore>(std::move(home), std::move(config_home), std::move(path_text));
}

std::unique_ptr<TrustStore> user_trust_store() {
  const std::filesystem::path home = home_folder();
  auto config_home = user_config_dir();
  return nss_trust_store(home, config_home ? *config_home : home / ".config", path_variable());
}

}  // namespace quarvo::platform
