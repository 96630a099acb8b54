// The CA in the user's trusted roots: the decisions over a fake store, then one real run of NSS's
// certutil against databases in a temporary home folder.

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/posix/nss_trust_store.hpp"
#include "platform/process.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"
#include "tls/ca.hpp"
#include "tls/certificates.hpp"
#include "tls/host_cert.hpp"
#include "tls/host_cert_cache.hpp"
#include "tls/trust.hpp"
#include "util/utf8.hpp"

namespace quarvo::tls {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using quarvo::testing::run_process;
using quarvo::testing::TempDir;

const std::string kNoCertutil = "Couldn't run certutil: No such file or directory (os error 2)";

// A store that does what it is told and counts the tool's runs.
class FakeStore : public platform::TrustStore {
 public:
  bool can_start = true;
  bool tool_succeeds = true;  // the exit code of add and remove
  bool change_sticks = true;  // whether a successful add or remove really changes the store
  std::set<std::string> roots;
  int adds = 0, looks = 0, removes = 0;

  Result<bool> add(std::string_view id, const std::filesystem::path&) override {
    ++adds;
    if (!can_start) return fail(kNoCertutil);
    if (tool_succeeds && change_sticks) roots.insert(std::string(id));
    return tool_succeeds;
  }
  Result<bool> contains(std::string_view id) override {
    ++looks;
    if (!can_start) return fail(kNoCertutil);
    return roots.count(std::string(id)) != 0;
  }
  Result<bool> remove(std::string_view id) override {
    ++removes;
    if (!can_start) return fail(kNoCertutil);
    if (tool_succeeds && change_sticks) roots.erase(std::string(id));
    return tool_succeeds;
  }
  const platform::TrustStoreTexts& texts() const override { return platform::nss_trust_store_texts(); }
};

class TrustTest : public quarvo::testing::DataRootTest {
 protected:
  TrustTest() : store_(std::make_shared<FakeStore>()) {
    set_trust_store(store_);
    testing::clear_trust_cache();
  }
  ~TrustTest() override {
    set_trust_store(nullptr);
    testing::clear_trust_cache();
  }

  LocalCa ca() {
    LocalCa ca;
    ca.id = "0123456789abcdef0123456789abcdef01234567";
    return ca;
  }

  std::shared_ptr<FakeStore> store_;
};

TEST_F(TrustTest, AddingCountsOnlyWhenTheStoreHoldsTheCaAfterwards) {
  const std::string refused(platform::nss_trust_store_texts().add_failed);
  struct Case {
    std::string name;
    bool can_start, tool_succeeds, change_sticks;
    std::string error;
    int looks;  // a failed tool is not followed by a look
  };
  const Case cases[] = {
      {"added", true, true, true, "", 1},
      {"the tool can't be started", false, true, true, kNoCertutil, 0},
      {"the tool failed (a refusal)", true, false, true, refused, 0},
      {"the tool succeeded but the CA is missing", true, true, false, refused, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *store_ = FakeStore{};
    store_->can_start = c.can_start;
    store_->tool_succeeds = c.tool_succeeds;
    store_->change_sticks = c.change_sticks;
    auto r = add_ca_to_store(ca());
    EXPECT_EQ(r ? "" : r.error(), c.error);
    EXPECT_EQ(store_->adds, 1);
    EXPECT_EQ(store_->looks, c.looks);
  }
}

TEST_F(TrustTest, RemovingCountsOnlyWhenTheCaIsGoneAfterwards) {
  const std::string refused(platform::nss_trust_store_texts().remove_failed);
  struct Case {
    std::string name;
    bool can_start, tool_succeeds, change_sticks, present_before;
    std::string error;
    int looks;
  };
  const Case cases[] = {
      {"removed", true, true, true, true, "", 1},
      {"the tool can't be started", false, true, true, true, kNoCertutil, 0},
      // Even when the root has left the store by other means: no look follows a failed tool.
      {"the tool failed", true, false, true, false, refused, 0},
      {"the tool succeeded but the CA is still there", true, true, false, true, refused, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *store_ = FakeStore{};
    store_->can_start = c.can_start;
    store_->tool_succeeds = c.tool_succeeds;
    store_->change_sticks = c.change_sticks;
    if (c.present_before) store_->roots.insert(ca().id);
    auto r = remove_ca_from_store(ca());
    EXPECT_EQ(r ? "" : r.error(), c.error);
    EXPECT_EQ(store_->looks, c.looks);
  }
}

TEST_F(TrustTest, AnAnswerIsKeptFifteenSecondsForTheSameCa) {
  const auto t0 = std::chrono::steady_clock::now();
  store_->roots.insert(ca().id);
  EXPECT_TRUE(ca_in_store(ca().id, false, t0));
  EXPECT_EQ(store_->looks, 1);
  EXPECT_TRUE(ca_in_store(ca().id, false, t0 + 14999ms));
  EXPECT_EQ(store_->looks, 1);
  // The user removes the root by hand: a forced look sees it and replaces the cached answer.
  store_->roots.clear();
  EXPECT_FALSE(ca_in_store(ca().id, true, t0 + 1s));
  EXPECT_EQ(store_->looks, 2);
  EXPECT_FALSE(ca_in_store(ca().id, false, t0 + 2s));
  EXPECT_EQ(store_->looks, 2);
  // Fifteen seconds after the last look, or another CA's id, looks again.
  EXPECT_FALSE(ca_in_store(ca().id, false, t0 + 16s));
  EXPECT_EQ(store_->looks, 3);
  EXPECT_FALSE(ca_in_store("another", false, t0 + 16s));
  EXPECT_EQ(store_->looks, 4);
  // A tool that can't start counts as not installed, and is asked again next time it's needed.
  store_->can_start = false;
  store_->roots.insert(ca().id);
  EXPECT_FALSE(ca_in_store(ca().id, true, t0 + 17s));
}

TEST_F(TrustTest, DeletingTheCaFilesForgetsEverythingAndAlwaysSucceeds) {
  ASSERT_TRUE(create_ca());
  ASSERT_TRUE(issue_host_cert("localhost", unix_now(), {}));
  HOST_CERT_CACHE.put("localhost", HostConfigEntry{nullptr, CA_GENERATION.load(), unix_now() + 100});
  store_->roots.insert(ca().id);
  EXPECT_TRUE(ca_in_store(ca().id, false));
  EXPECT_EQ(store_->looks, 1);

  uint64_t generation = CA_GENERATION.load();
  delete_ca_files();
  EXPECT_FALSE(platform::path_exists(ca_dir()));
  EXPECT_FALSE(platform::path_exists(certs_dir()));
  EXPECT_EQ(CA_GENERATION.load(), generation + 1);
  EXPECT_EQ(HOST_CERT_CACHE.size(), 0u);
  EXPECT_TRUE(ca_in_store(ca().id, false));  // the cached answer is gone: the tool runs again
  EXPECT_EQ(store_->looks, 2);
  auto none = ensure_ca();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // With neither folder there it still counts as a change of the CA.
  generation = CA_GENERATION.load();
  delete_ca_files();
  EXPECT_EQ(CA_GENERATION.load(), generation + 1);
}

TEST(TrustTexts, EachPlatformHasItsOwnWording) {
  const auto& windows = platform::windows_trust_store_texts();
  const auto& nss = platform::nss_trust_store_texts();
  EXPECT_EQ(windows.add_failed,
            "Windows didn't add the Quarvo certificate authority. Enable HTTPS again and choose Yes "
            "in the Windows dialog.");
  EXPECT_EQ(windows.remove_failed,
            "Windows didn't remove the Quarvo certificate authority. Try again and choose Yes in the "
            "Windows dialog.");
  for (const auto text : {nss.add_failed, nss.remove_failed, nss.not_trusted}) {
    EXPECT_THAT(std::string(text), Not(HasSubstr("Windows")));
  }
}

// The real tool on real databases: the user's shared one (made here on first use) and Firefox
// profiles', in the classic folder and in the XDG one of newer releases.
class NssTrustStoreTest : public quarvo::testing::DataRootTest {
 protected:
  NssTrustStoreTest()
      : home_(dir_ / "home"),
        firefox_(home_ / ".mozilla" / "firefox" / "abcd.default"),
        xdg_firefox_(home_ / ".config" / "mozilla" / "firefox" / "wxyz.default-release") {
    for (const auto& profile : {firefox_, xdg_firefox_}) make_profile(profile);
  }

  static void make_profile(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    auto made = certutil({"-N", "-d", "sql:" + profile.string(), "--empty-password"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }

  static quarvo::testing::ProcessResult certutil(const std::vector<std::string>& args) {
    return run_process("/usr/bin/certutil", args, "");
  }

  // The trust attributes of the CA's entry in a database, "" when it is not there.
  static std::string trust_in(const std::filesystem::path& db, std::string_view id) {
    auto listed = certutil({"-L", "-d", "sql:" + db.string()});
    const std::string nickname = platform::nss_nickname(id);
    for (const auto& line : quarvo::testing::lines(listed.out)) {
      if (line.starts_with(nickname)) {
        std::string rest = line.substr(nickname.size());
        return std::string(util::trim(rest));
      }
    }
    return "";
  }

  std::filesystem::path home_;
  std::filesystem::path firefox_;
  std::filesystem::path xdg_firefox_;
};

TEST_F(NssTrustStoreTest, AddFindAndRemoveTheCa) {
  auto ca = create_ca();
  ASSERT_TRUE(ca) << ca.error();
  auto store = platform::nss_trust_store(home_, home_ / ".config", platform::path_variable());
  const auto shared = home_ / ".pki" / "nssdb";

  auto found = store->contains(ca->id);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);

  auto added = store->add(ca->id, ca_cert_path());
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(*added);
  EXPECT_TRUE(platform::path_exists(shared / "cert9.db"));  // made, with an empty password
  EXPECT_EQ(trust_in(shared, ca->id), "C,,");
  EXPECT_EQ(trust_in(firefox_, ca->id), "C,,");
  EXPECT_EQ(trust_in(xdg_firefox_, ca->id), "C,,");
  EXPECT_TRUE(store->contains(ca->id).value());
  // Adding again is harmless.
  EXPECT_TRUE(store->add(ca->id, ca_cert_path()).value());

  // NSS, as the browsers use it, now accepts our host certificates for server use and holds the
  // CA to its name constraints.
  auto host = issue_host_cert("localhost", unix_now(), {});
  ASSERT_TRUE(host) << host.error();
  const auto vfychain = [&](const std::filesystem::path& leaf) {
    return run_process("/usr/bin/vfychain", {"-d", "sql:" + shared.string(), "-u", "1", "-a", leaf.string()}, "");
  };
  auto good = vfychain(host->cert_path);
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  auto outside = build_host_cert(*ca, "example.com", unix_now());
  ASSERT_TRUE(outside);
  quarvo::testing::write_text(root() / "example.pem", outside->cert_pem);
  auto bad = vfychain(root() / "example.pem");
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_THAT(bad.out + bad.err, HasSubstr("not permitted to issue a certificate with this name"));

  EXPECT_TRUE(store->remove(ca->id).value());
  EXPECT_FALSE(store->contains(ca->id).value());
  EXPECT_EQ(trust_in(shared, ca->id), "");
  EXPECT_EQ(trust_in(firefox_, ca->id), "");
  EXPECT_EQ(trust_in(xdg_firefox_, ca->id), "");
  // Taken out of every database, it is gone: removing it again finds nothing left.
  EXPECT_TRUE(store->remove(ca->id).value());
  EXPECT_FALSE(store->contains_any(ca->id).value());
}

// Firefox shows the certificates as unknown in a profile without the CA: trusted means every
// profile found holds it, wherever the browser keeps its profiles.
TEST_F(NssTrustStoreTest, EveryProfileFoundMustHoldTheCa) {
  auto ca = create_ca();
  ASSERT_TRUE(ca) << ca.error();
  auto store = platform::nss_trust_store(home_, home_ / ".config", platform::path_variable());
  ASSERT_TRUE(store->add(ca->id, ca_cert_path()).value());
  ASSERT_TRUE(store->contains(ca->id).value());

  const auto roots = platform::firefox_profile_roots(home_, home_ / ".config");
  struct Case {
    const char* what;
    std::filesystem::path profile;
  } cases[] = {
      {"Snap's", roots.at(2) / "snap1.default"},
      {"Flatpak's", roots.at(3) / "flat1.default-release"},
      {"Flatpak's XDG one", roots.at(4) / "flat2.default-release"},
      {"another in the XDG folder", xdg_firefox_.parent_path() / "second.dev-edition-default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_profile(c.profile);
    EXPECT_FALSE(store->contains(ca->id).value());
    EXPECT_TRUE(store->add(ca->id, ca_cert_path()).value());
    EXPECT_EQ(trust_in(c.profile, ca->id), "C,,");
    EXPECT_TRUE(store->contains(ca->id).value());
  }
  // A folder without a database (a profile never opened) is no profile yet; one reached through
  // a link is the profile it leads to.
  std::filesystem::create_directories(firefox_.parent_path() / "empty.default");
  std::filesystem::create_directory_symlink(firefox_, xdg_firefox_.parent_path() / "linked.default");
  EXPECT_TRUE(store->contains(ca->id).value());

  // A profile made after the CA was added doesn't make its removal fail; one profile that still
  // holds it is enough for a removal to be due.
  make_profile(roots.at(0) / "late.default");
  EXPECT_TRUE(store->contains_any(ca->id).value());
  EXPECT_FALSE(store->contains(ca->id).value());
  EXPECT_TRUE(store->remove(ca->id).value());
  EXPECT_FALSE(store->contains_any(ca->id).value());
  for (const auto& c : cases) EXPECT_EQ(trust_in(c.profile, ca->id), "") << c.what;
  EXPECT_EQ(trust_in(firefox_, ca->id), "");
}

TEST_F(NssTrustStoreTest, TheWholeRoadThroughTheRealStore) {
  auto ca = create_ca();
  ASSERT_TRUE(ca) << ca.error();
  set_trust_store(platform::nss_trust_store(home_, home_ / ".config", platform::path_variable()));
  testing::clear_trust_cache();
  EXPECT_FALSE(ca_in_store(ca->id, true));
  EXPECT_TRUE(add_ca_to_store(*ca));
  EXPECT_TRUE(ca_in_store(ca->id, false));
  EXPECT_TRUE(remove_ca_from_store(*ca));
  EXPECT_FALSE(ca_in_store(ca->id, false));
  set_trust_store(nullptr);
  testing::clear_trust_cache();
}

// Newer Firefox releases keep their profiles under $XDG_CONFIG_HOME wherever it points; the
// user's store finds them there (and still under ~/.config). A folder of profiles that is there
// but can't be looked into can't be counted as trusting the CA: not installed, with a sentence
// that names it, and the reachable databases are still changed.
TEST_F(NssTrustStoreTest, ProfilesUnderXdgConfigHomeCountAndOnesThatCantBeReadAreNamed) {
  auto ca = create_ca();
  ASSERT_TRUE(ca) << ca.error();
  const auto config_home = dir_ / "elsewhere" / "config";
  const auto xdg_profile = config_home / "mozilla" / "firefox" / "xdg1.default-release";
  make_profile(xdg_profile);
  quarvo::testing::ScopedEnv home("HOME", home_.string());
  quarvo::testing::ScopedEnv config("XDG_CONFIG_HOME", config_home.string());
  set_trust_store(platform::user_trust_store());
  testing::clear_trust_cache();

  EXPECT_FALSE(ca_in_store(ca->id, true));
  ASSERT_TRUE(add_ca_to_store(*ca));
  for (const auto& profile : {xdg_profile, xdg_firefox_, firefox_}) {
    EXPECT_EQ(trust_in(profile, ca->id), "C,,") << profile;
  }
  const StoreLook trusted = look_for_ca(ca->id, true);
  EXPECT_TRUE(trusted.installed);
  EXPECT_FALSE(trusted.problem);

  // A folder that can't be reached: a link that leads back to itself (root reads anything else).
  const auto blocked = home_ / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox";
  std::filesystem::create_directories(blocked.parent_path());
  std::filesystem::create_symlink(blocked, blocked);
  const std::string sentence = "Firefox's profiles in " + blocked.string() +
                               " can't be read (Too many levels of symbolic links (os error 40)), so Quarvo can't "
                               "tell whether Firefox trusts its certificate authority.";
  const StoreLook hidden = look_for_ca(ca->id, true);
  EXPECT_FALSE(hidden.installed);
  EXPECT_EQ(hidden.problem, sentence);
  // The cached answer keeps its sentence.
  EXPECT_EQ(look_for_ca(ca->id, false).problem, sentence);
  EXPECT_EQ(remove_ca_from_store(*ca), fail(sentence));
  for (const auto& profile : {xdg_profile, xdg_firefox_, firefox_, home_ / ".pki" / "nssdb"}) {
    EXPECT_EQ(trust_in(profile, ca->id), "") << profile;
  }
  set_trust_store(nullptr);
  testing::clear_trust_cache();
}

TEST_F(NssTrustStoreTest, AMissingToolIsReported) {
  auto store = platform::nss_trust_store(home_, home_ / ".config", "/nonexistent");
  for (auto r : {store->add("id", ca_cert_path()), store->contains("id"), store->remove("id")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoCertutil);
  }
}

}  // namespace
}  // namespace quarvo::tls
