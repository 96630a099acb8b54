// Enabling HTTPS through the real binary (`quarvo --ipc-stdio`) trusts the local CA in the user's
// certificate databases: the shared NSS one and every Firefox profile's, in the classic folder
// and in the XDG one newer Firefox releases make their profiles in. HOME points into the test's
// folder; NSS's own certutil reads the databases afterwards, as Firefox would.
#include <gtest/gtest.h>

#include "binary_test.hpp"
#include "ipc_session.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quarvo::testing::free_port;
using quarvo::testing::IpcSession;
using quarvo::testing::write_text;

const fs::path kQuarvo = QUARVO_BINARY;

class TrustIpc : public quarvo::testing::BinaryTest {
 protected:
  TrustIpc() : BinaryTest(kMakeDataRoot) {
    write_text(root() / "settings.json",
               Json{{"proxyPort", free_port()}, {"httpsPort", free_port()}}.dump());
  }

  // A profile folder with its (empty) certificate database, as Firefox makes it on first run.
  static void make_profile(const fs::path& profile) {
    fs::create_directories(profile);
    const auto made =
        quarvo::testing::run_process("/usr/bin/certutil", {"-N", "-d", "sql:" + profile.string(), "--empty-password"}, "");
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // Whether the database lists the local CA.
  static bool lists_ca(const fs::path& db) {
    const auto listed = quarvo::testing::run_process("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string()}, "");
    return listed.out.find("Quarvo Local CA") != std::string::npos;
  }
};

TEST_F(TrustIpc, EnablingHttpsTrustsTheCaInEveryFirefoxProfile) {
  const fs::path xdg = home() / ".config" / "mozilla" / "firefox" / "k3x9q2ab.default-release";
  const fs::path classic = home() / ".mozilla" / "firefox" / "a1b2c3d4.default";
  make_profile(xdg);
  make_profile(classic);
  IpcSession ipc(kQuarvo, quarvo::testing::run_environment(dir_.path()));

  const Json on = ipc.call("system_enable_https", Json::object(), std::chrono::seconds(60));
  ASSERT_TRUE(on.contains("ok")) << on.dump() << ipc.stderr_text();
  EXPECT_EQ(on["ok"].value("caInstalled", false), true) << on.dump();
  for (const auto& db : {xdg, classic, home() / ".pki" / "nssdb"}) EXPECT_TRUE(lists_ca(db)) << db;

  // Turned off with the CA removed, no database keeps it.
  const Json off = ipc.call("system_disable_https", {{"removeCa", true}}, std::chrono::seconds(60));
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  for (const auto& db : {xdg, classic, home() / ".pki" / "nssdb"}) EXPECT_FALSE(lists_ca(db)) << db;
}

}  // namespace
}  // namespace quarvo
