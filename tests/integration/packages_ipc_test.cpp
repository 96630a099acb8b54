// The installer's commands through the real binary (`quarvo --ipc-stdio`): built-in entries
// installed from a local HTTPS server (the vendor endpoint pointed at it, its test authority
// added to the download client's trust), the Windows catalogue's MariaDB and this platform's
// Node.js, the download failures, Debian's PHP 8.2 added as a local package and as the system's
// own package, this platform's catalogue, and slow downloads that neither hold up the program's
// other work nor a quit.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "binary_test.hpp"
#include "http_fixture.hpp"
#include "ipc_session.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using quarvo::testing::FixtureServer;
using quarvo::testing::IpcSession;
using quarvo::testing::read_text;
using quarvo::testing::Reply;

const fs::path kQuarvo = QUARVO_BINARY;
constexpr std::string_view kMariadbPath = "/mariadb-11.4.3/winx64-packages/mariadb-11.4.3-winx64.zip";
constexpr std::string_view kNodePath = "/dist/v22.9.0/node-v22.9.0-linux-x64.tar.gz";

struct Output {
  std::vector<std::string> progress;  // payloads of ev:installProgress, in order
  std::vector<std::string> answers;   // the answer lines
};

class PackagesIpc : public testing::BinaryTest {
 protected:
  PackagesIpc()
      : BinaryTest(kMakeNothing), certificate_(testing::write_test_certificate(dir_.path())), server_(certificate_) {}

  // The vendor endpoints of MariaDB's and Node.js's downloads at the test's server, whose
  // authority the download client trusts; `extra` added.
  IpcSession::Env env(const IpcSession::Env& extra = {}) const {
    IpcSession::Env e = {{"QUARVO_ENDPOINT_MARIADB", server_.base()},
                         {"QUARVO_ENDPOINT_NODEJS", server_.base()},
                         {"QUARVO_EXTRA_CA_FILE", certificate_.cert.string()}};
    for (const auto& [name, value] : extra) e.insert_or_assign(name, value);
    return testing::run_environment(dir_.path(), e);
  }
  // The product's own catalogue, whose built-in MariaDB (mariadb-11, a Windows zip) is what the
  // cases of the download path install.
  static IpcSession::Env windows() { return testing::windows_catalog(); }

  // Debian's PHP 8.2 as a package folder of links, to be added as a local package.
  // A folder of Debian's PHP that is a build of its own: a copy of the program (a folder of links
  // to the system's own program is that build, and answers its entry), with Debian's extensions.
  fs::path debian_php_folder() const {
    const fs::path php = dir_ / "php 8.2";
    fs::create_directories(php);
    fs::copy_file("/usr/bin/php8.2", php / "php");
    fs::create_directory_symlink("/usr/lib/php/20220829", php / "ext");
    return php;
  }

  Output run(const std::string& input, const IpcSession::Env& extra = {}) {
    const auto r = testing::run_ipc_script(kQuarvo, input, env(extra), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Output out;
    for (const auto& line : testing::lines(r.out)) {
      const std::string prefix = R"({"event":"ev:installProgress","payload":)";
      if (line.starts_with(prefix)) {
        out.progress.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
      } else if (line.starts_with(R"({"id":)")) {
        out.answers.push_back(line);
      }
    }
    // Task commands answer as they finish; in id order the tests read better.
    std::sort(out.answers.begin(), out.answers.end());
    return out;
  }

  void serve_mariadb_zip() {
    const auto file = dir_ / "mariadb.zip";
    const auto r = testing::run_process(
        "/usr/bin/python3",
        {"-c",
         "import sys,zipfile\n"
         "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
         "  i=zipfile.ZipInfo('mariadb-11.4.3-winx64/bin/mariadbd'); i.create_system=3\n"
         "  i.external_attr=0o100755<<16; z.writestr(i,'#!/bin/sh\\necho mariadbd\\n')\n"
         "  z.writestr('mariadb-11.4.3-winx64/share/english/errmsg.sys','x'*100000)\n",
         file.string()},
        "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    server_.serve_file(std::string(kMariadbPath), file);
  }

  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(root() / "downloads" / "mariadb-11.zip"));
    EXPECT_FALSE(fs::exists(root() / "packages" / ".mariadb-11.installing"));
    EXPECT_FALSE(fs::exists(root() / "packages" / "mariadb-11"));
  }

  static std::vector<std::string> phases(const Output& out) {
    static const std::regex kPhase(R"re("phase":"([a-z]+)")re");
    std::vector<std::string> p;
    for (const auto& payload : out.progress) {
      std::smatch m;
      if (std::regex_search(payload, m, kPhase)) p.push_back(m[1]);
    }
    return p;
  }

  testing::TestCertificate certificate_;
  FixtureServer server_;
};

TEST_F(PackagesIpc, InstallsABuiltInEntryWithItsProgressAndAnswersTheRow) {
  serve_mariadb_zip();
  const auto size = fs::file_size(dir_ / "mariadb.zip");
  const auto out = run(R"({"id":1,"cmd":"packages_install","args":{"catalogId":"mariadb-11"}})" "\n", windows());
  ASSERT_EQ(out.answers.size(), 1u);
  const std::string dir = (root() / "packages" / "mariadb-11").string();
  static const std::regex kRow(R"re(\{"id":1,"ok":\{"catalogId":"mariadb-11","version":"11\.4\.3","dir":"([^"]+)","installedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.answers[0], m, kRow)) << out.answers[0];
  EXPECT_EQ(m[1], dir);

  ASSERT_GE(out.progress.size(), 5u);
  EXPECT_EQ(out.progress.front(), R"({"catalogId":"mariadb-11","phase":"downloading","received":0,"total":0})");
  const std::string whole = "{\"catalogId\":\"mariadb-11\",\"phase\":\"downloading\",\"received\":" +
                            std::to_string(size) + ",\"total\":" + std::to_string(size) + "}";
  EXPECT_EQ(out.progress[1], whole);  // the first chunk is reported at once
  EXPECT_EQ(out.progress[out.progress.size() - 3], whole);
  EXPECT_EQ(out.progress[out.progress.size() - 2], R"({"catalogId":"mariadb-11","phase":"extracting","received":0,"total":0})");
  EXPECT_EQ(out.progress.back(), R"({"catalogId":"mariadb-11","phase":"done","received":0,"total":0})");

  struct stat st;
  ASSERT_EQ(::stat((root() / "packages/mariadb-11/bin/mariadbd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_FALSE(fs::exists(root() / "downloads" / "mariadb-11.zip"));
  const auto installed = run(R"({"id":2,"cmd":"packages_installed","args":{}})" "\n", windows());
  ASSERT_EQ(installed.answers.size(), 1u);
  EXPECT_NE(installed.answers[0].find("\"catalogId\":\"mariadb-11\""), std::string::npos);

  // Uninstalled: the folder and the row go, the built-in entry stays (and can't be removed).
  const auto gone = run(R"({"id":3,"cmd":"packages_uninstall","args":{"catalogId":"mariadb-11"}})" "\n"
                        R"({"id":4,"cmd":"packages_remove","args":{"catalogId":"mariadb-11"}})" "\n",
                        windows());
  EXPECT_EQ(gone.answers, (std::vector<std::string>{
                              R"({"id":3,"ok":null})",
                              R"({"id":4,"err":"Built-in packages can't be removed. Uninstall it instead."})"}));
  EXPECT_FALSE(fs::exists(root() / "packages" / "mariadb-11"));
  EXPECT_EQ(read_text(root() / "installed.json"), "[]");
}

// This platform's built-in Node.js, a tar.gz whose top folder is stripped: installed from the
// vendor endpoint with its progress, its program executable where the entry's binPath says.
TEST_F(PackagesIpc, InstallsThisPlatformsBuiltInNodeFromItsTarball) {
  const auto file = dir_ / "node.tar.gz";
  const auto made = testing::run_process(
      "/usr/bin/python3",
      {"-c",
       "import io,sys,tarfile\n"
       "with tarfile.open(sys.argv[1],'w:gz') as t:\n"
       "  for name,mode,body in [('node-v22.9.0-linux-x64/bin/node',0o755,b'#!/bin/sh\\necho v22.9.0\\n'),\n"
       "                         ('node-v22.9.0-linux-x64/README.md',0o644,b'x'*50000)]:\n"
       "    i=tarfile.TarInfo(name); i.mode=mode; i.size=len(body); t.addfile(i,io.BytesIO(body))\n",
       file.string()},
      "");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  server_.serve_file(std::string(kNodePath), file);

  const auto out = run(R"({"id":1,"cmd":"packages_install","args":{"catalogId":"node-22"}})" "\n");
  ASSERT_EQ(out.answers.size(), 1u);
  static const std::regex kRow(R"re(\{"id":1,"ok":\{"catalogId":"node-22","version":"22\.9\.0","dir":"([^"]+)","installedAt":"[^"]+"\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.answers[0], m, kRow)) << out.answers[0];
  EXPECT_EQ(m[1], (root() / "packages" / "node-22").string());
  const auto p = phases(out);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), "downloading");
  EXPECT_NE(std::find(p.begin(), p.end(), "extracting"), p.end());
  EXPECT_EQ(p.back(), "done");
  EXPECT_EQ(server_.count(std::string(kNodePath)), 1u);

  const fs::path node = root() / "packages/node-22/bin/node";
  struct stat st {};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(testing::run_process(node, {}, "").out, "v22.9.0\n");
  EXPECT_TRUE(fs::is_regular_file(root() / "packages/node-22/README.md"));
  EXPECT_TRUE(fs::is_empty(root() / "downloads"));
}

// On this platform the catalogue is this platform's: its built-in downloads, then the system's
// own builds, and no Windows build. Every kind scripts/install-deps installs has a build of the
// system's whose version is the one its program reports; a kind the system lacks says how to get
// it, and installing it answers that and writes nothing. The release indexes of the kinds whose
// vendors list Windows builds alone are refused, saying where this system's build is.
TEST_F(PackagesIpc, ThisPlatformsCatalogueListsItsDownloadsAndTheSystemsOwnBuilds) {
  IpcSession ipc(kQuarvo, env());
  const auto info = ipc.call("system_info").value("ok", nlohmann::json::object());
  EXPECT_EQ(info.value("platform", ""), "linux");
  EXPECT_EQ(info.value("arch", ""), "x64");

  const auto catalog = ipc.call("packages_catalog").value("ok", nlohmann::json::array());
  std::vector<std::string> builtins;
  std::set<std::string> kinds_with_a_build;
  std::vector<nlohmann::json> lacking;
  bool system_seen = false;
  for (const auto& e : catalog) {
    const std::string id = e.value("id", "");
    EXPECT_EQ(e.value("platform", ""), "linux") << id;
    EXPECT_EQ(e.value("arch", ""), "x64") << id;
    if (e.value("source", "") == "builtin") {
      EXPECT_FALSE(system_seen) << id << " comes after the system's builds";
      builtins.push_back(id);
      continue;
    }
    EXPECT_EQ(e.value("source", ""), "system") << id;
    system_seen = true;
    EXPECT_TRUE(id.ends_with("-system")) << id;
    EXPECT_EQ(e.value("downloadUrl", "x"), "") << id;
    const std::string description = e.value("description", "");
    if (e.value("binPath", "").empty()) {
      EXPECT_TRUE(description.starts_with("Not on this system: ")) << e.dump();
      EXPECT_EQ(e.value("version", "x"), "") << id;
      lacking.push_back(e);
      continue;
    }
    kinds_with_a_build.insert(e.value("kind", ""));
    const std::string from = e.value("name", "") + " " + e.value("version", "") + " from the system, /";
    EXPECT_TRUE(description.starts_with(from)) << e.dump();
  }
  EXPECT_EQ(builtins, (std::vector<std::string>{"node-22", "node-20", "node-18", "phpmyadmin-5.2", "mailpit-1",
                                                "caddy-2"}));
  for (const char* kind : {"node", "php", "python", "mysql", "postgres", "redis", "caddy", "nginx", "apache"}) {
    EXPECT_TRUE(kinds_with_a_build.contains(kind)) << kind << ": " << catalog.dump();
  }
  // Debian's PHP 8.2, at the version it reports.
  const std::string php_version = testing::run_process("/usr/bin/php8.2", {"-r", "echo PHP_VERSION;"}, "").out;
  const auto php = std::find_if(catalog.begin(), catalog.end(),
                                [](const nlohmann::json& e) { return e.value("id", "") == "php-8.2-system"; });
  ASSERT_NE(php, catalog.end()) << catalog.dump();
  EXPECT_EQ(php->value("version", ""), php_version);
  EXPECT_EQ(php->value("description", ""), "PHP " + php_version + " from the system, /usr/bin/php8.2");
  EXPECT_EQ(php->value("binPath", ""), "php");

  for (const auto& e : lacking) {
    const auto refused = ipc.call("packages_install", {{"catalogId", e["id"]}});
    EXPECT_EQ(refused.value("err", ""), e.value("description", "")) << refused.dump();
  }
  EXPECT_EQ(ipc.call("packages_install", {{"catalogId", "php-8.3"}}).value("err", ""),
            "Unknown package \"php-8.3\" for this platform");
  EXPECT_FALSE(fs::exists(root() / "packages" / "php-8.3"));
  EXPECT_EQ(ipc.call("packages_installed").value("ok", nlohmann::json()), nlohmann::json::array());

  const std::pair<const char*, const char*> windows_only[] = {{"php", "PHP"},         {"python", "Python"},
                                                              {"mysql", "MariaDB"},   {"nginx", "Nginx"},
                                                              {"apache", "Apache"},   {"node", "Node.js"}};
  for (const auto& [kind, name] : windows_only) {
    const std::string text = std::string("The ") + name + " releases Quarvo can list are Windows builds, which don't "
                             "run here. Add this system's own " + name + " from Packages instead.";
    EXPECT_EQ(ipc.call("packages_releases", {{"kind", kind}}).value("err", ""), text) << kind;
    EXPECT_EQ(ipc.call("packages_add_release", {{"kind", kind}, {"version", "1.2.3"}}).value("err", ""), text) << kind;
  }
  EXPECT_FALSE(fs::exists(root() / "catalog.custom.json"));
}

// The system's own PHP added as a user adds it: a folder of links to Debian's files in the
// layout PHP's launchers read, listed as installed with the version PHP reports; its extensions
// are Debian's. It can be uninstalled, which removes the links alone, but not removed from the
// catalogue.
TEST_F(PackagesIpc, TheSystemsPhpInstallsAsLinksAndUninstallsLeavingTheSystemAlone) {
  IpcSession ipc(kQuarvo, env());
  const std::string id = testing::install_system_package(ipc, "php");
  ASSERT_FALSE(id.empty());
  const auto catalog = ipc.call("packages_catalog").value("ok", nlohmann::json::array());
  const auto entry = std::find_if(catalog.begin(), catalog.end(),
                                  [&](const nlohmann::json& e) { return e.value("id", "") == id; });
  ASSERT_NE(entry, catalog.end());
  const std::string description = entry->value("description", "");
  const fs::path program = description.substr(description.find(", /") + 2);
  ASSERT_TRUE(fs::is_regular_file(program)) << description;

  // Nothing was downloaded: the one progress event says it is done.
  std::vector<std::string> reported;
  for (const auto& e : ipc.events()) {
    if (e.value("event", "") == "ev:installProgress") reported.push_back(e["payload"].value("phase", ""));
  }
  EXPECT_EQ(reported, std::vector<std::string>{"done"});
  EXPECT_FALSE(fs::exists(root() / "downloads" / (id + ".zip")));

  const fs::path folder = root() / "packages" / id;
  ASSERT_TRUE(fs::is_symlink(folder / "php"));
  EXPECT_EQ(fs::read_symlink(folder / "php"), program);
  EXPECT_TRUE(fs::is_symlink(folder / "ext"));
  EXPECT_TRUE(fs::is_directory(folder / "ext"));
  const auto installed = ipc.call("packages_installed").value("ok", nlohmann::json::array());
  ASSERT_EQ(installed.size(), 1u) << installed.dump();
  EXPECT_EQ(installed[0].value("catalogId", ""), id);
  EXPECT_EQ(installed[0].value("version", ""), entry->value("version", "x"));
  EXPECT_EQ(installed[0].value("dir", ""), folder.string());
  const auto extensions = ipc.call("packages_php_extensions", {{"catalogId", id}}).value("ok", nlohmann::json());
  ASSERT_TRUE(extensions.is_array()) << extensions.dump();
  EXPECT_NE(std::find(extensions.begin(), extensions.end(), "opcache"), extensions.end()) << extensions.dump();

  EXPECT_EQ(ipc.call("packages_remove", {{"catalogId", id}}).value("err", ""),
            "The system's own packages can't be removed. Uninstall it instead.");
  const auto uninstalled = ipc.call("packages_uninstall", {{"catalogId", id}});
  EXPECT_TRUE(uninstalled.contains("ok") && uninstalled["ok"].is_null()) << uninstalled.dump();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_EQ(read_text(root() / "installed.json"), "[]");
  const auto again = ipc.call("packages_catalog").value("ok", nlohmann::json::array());
  EXPECT_NE(std::find_if(again.begin(), again.end(), [&](const nlohmann::json& e) { return e.value("id", "") == id; }),
            again.end());
}

// A plain-http address is refused when it is added, in the sentence that says what is taken: its
// install would refuse the download, so the entry could never be installed. Its https twin is
// added.
TEST_F(PackagesIpc, ACustomDownloadAtAPlainHttpAddressIsRefusedWhenAdded) {
  const std::string plain = "http://downloads.example.test/tool-1.0.zip";
  const auto refused = run(R"({"id":1,"cmd":"packages_add_custom","args":{"input":{"kind":"custom","name":"Tool",)"
                           R"("version":"1.0","downloadUrl":")" + plain + R"(","binPath":"tool.exe"}}})" "\n");
  EXPECT_EQ(refused.answers,
            (std::vector<std::string>{R"({"id":1,"err":"Download URL must start with https://."})"}));
  EXPECT_FALSE(fs::exists(root() / "catalog.custom.json"));

  const auto added = run(R"({"id":2,"cmd":"packages_add_custom","args":{"input":{"kind":"custom","name":"Tool",)"
                         R"("version":"1.0","downloadUrl":"https://downloads.example.test/tool-1.0.zip",)"
                         R"("binPath":"tool.exe"}}})" "\n");
  ASSERT_EQ(added.answers.size(), 1u);
  EXPECT_TRUE(added.answers[0].starts_with(R"({"id":2,"ok":{"id":"custom-1.0",)")) << added.answers[0];
}

// A user's entry never takes a system build's id, whichever way it is added: a version
// "8.2-system" gets an id of its own beside the system's PHP, and goes again with a removal that
// leaves the system's entry listed.
TEST_F(PackagesIpc, AUsersEntryOfVersion82SystemDoesntTakeTheSystemsId) {
  IpcSession ipc(kQuarvo, env());
  const std::string system_php = testing::system_package_id(ipc, "php");
  ASSERT_EQ(system_php, "php-8.2-system") << "Debian 12's PHP is scripts/install-deps's";
  const auto added = ipc.call("packages_add_custom", {{"input",
                                                       {{"kind", "php"},
                                                        {"name", ""},
                                                        {"version", "8.2-system"},
                                                        {"downloadUrl", "https://downloads.example.test/php.zip"},
                                                        {"binPath", ""}}}});
  ASSERT_TRUE(added.contains("ok")) << added.dump() << "\n" << ipc.stderr_text();
  const std::string id = added["ok"].value("id", "");
  EXPECT_EQ(id, "php-8.2-system-2");
  const auto sources = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : ipc.call("packages_catalog").value("ok", nlohmann::json::array())) {
      if (e.value("id", "").starts_with("php-8.2-system")) out[e.value("id", "")] = e.value("source", "");
    }
    return out;
  };
  EXPECT_EQ(sources(), (std::map<std::string, std::string>{{"php-8.2-system", "system"}, {id, "url"}}));

  EXPECT_EQ(testing::ok_of(ipc.call("packages_remove", {{"catalogId", id}})), nlohmann::json());
  EXPECT_EQ(sources(), (std::map<std::string, std::string>{{"php-8.2-system", "system"}}));
  EXPECT_EQ(read_text(root() / "catalog.custom.json"), "[]");
}

TEST_F(PackagesIpc, EveryDownloadFailureLeavesNoFileAndNoStagingFolder) {
  const std::string url = server_.url(std::string(kMariadbPath));
  const std::pair<Reply, std::string> cases[] = {
      {Reply(404), "Download failed: HTTP 404 for " + url},
      {Reply().with_body(std::string(300000, 'z')).with_cut_after(100000), ""},
      {Reply().with_body("<html>a login page, not an archive</html>"), "invalid Zip archive: Could not find EOCD"},
  };
  for (const auto& [reply, error] : cases) {
    server_.serve(std::string(kMariadbPath), reply);
    const auto out = run(R"({"id":1,"cmd":"packages_install","args":{"catalogId":"mariadb-11"}})" "\n", windows());
    ASSERT_EQ(out.answers.size(), 1u);
    if (error.empty()) {
      EXPECT_TRUE(out.answers[0].starts_with(R"({"id":1,"err":"Download failed: )")) << out.answers[0];
    } else {
      EXPECT_EQ(out.answers[0], R"({"id":1,"err":")" + error + "\"}");
    }
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(phases(out).front(), "downloading");
    EXPECT_EQ(phases(out).back(), "error");
    expect_nothing_left();
  }
  // Without the added authority the server isn't trusted at all.
  IpcSession::Env untrusted = windows();
  untrusted["QUARVO_EXTRA_CA_FILE"] = std::nullopt;
  const auto r = testing::run_ipc_script(
      kQuarvo, R"({"id":1,"cmd":"packages_install","args":{"catalogId":"mariadb-11"}})" "\n", env(untrusted));
  EXPECT_NE(r.out.find(R"({"id":1,"err":"Download failed: )"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("certificate"), std::string::npos) << r.out;
  expect_nothing_left();
}

// nginx answers only -v, on standard error: a folder with a build of its own (a copy of Debian's
// program) registers with the version it says; a folder that links to the system's own program is
// that build, and answers its entry, installed, with no second row.
TEST_F(PackagesIpc, DebiansNginxAsALocalPackageHasItsRealVersion) {
  const fs::path linked = dir_ / "linked";
  fs::create_directories(linked);
  fs::create_symlink("/usr/sbin/nginx", linked / "nginx");
  const auto system = run(R"({"id":1,"cmd":"packages_add_local","args":{"input":{"kind":"nginx","dir":")" +
                          linked.string() + R"("}}})" "\n");
  ASSERT_EQ(system.answers.size(), 1u);
  EXPECT_TRUE(system.answers[0].starts_with(R"({"id":1,"ok":{"id":"nginx-system","kind":"nginx")")) << system.answers[0];
  EXPECT_NE(system.answers[0].find(R"("source":"system")"), std::string::npos) << system.answers[0];
  const fs::path custom = root() / "catalog.custom.json";
  EXPECT_EQ(fs::exists(custom) ? read_text(custom) : "[]", "[]");
  EXPECT_NE(read_text(root() / "installed.json").find(R"("nginx-system")"), std::string::npos);

  const fs::path nginx = dir_ / "nginx";
  fs::create_directories(nginx);
  fs::copy_file("/usr/sbin/nginx", nginx / "nginx");
  const std::string said = testing::run_process("/usr/sbin/nginx", {"-v"}, "").err;  // "nginx version: nginx/1.22.1"
  const std::string version = said.substr(said.find('/') + 1, said.find_last_not_of("\r\n") - said.find('/'));
  ASSERT_FALSE(version.empty()) << said;

  const auto added = run(R"({"id":1,"cmd":"packages_add_local","args":{"input":{"kind":"nginx","dir":")" +
                         nginx.string() + R"("}}})" "\n");
  ASSERT_EQ(added.answers.size(), 1u);
  EXPECT_TRUE(added.answers[0].starts_with(R"({"id":1,"ok":{"id":"nginx-)" + version + R"(","kind":"nginx","name":"Nginx","version":")" +
                                           version + R"(","description":"Nginx )" + version + R"x( (local folder)")x"))
      << added.answers[0];
}

TEST_F(PackagesIpc, DebiansPhpAsALocalPackage) {
  const fs::path php = debian_php_folder();
  const auto version = testing::run_process("/usr/bin/php8.2", {"-r", "echo PHP_VERSION;"}, "").out;

  const auto added = run(R"({"id":1,"cmd":"packages_add_local","args":{"input":{"kind":"php","dir":")" +
                         php.string() + R"("}}})" "\n"
                         R"({"id":2,"cmd":"system_info","args":{}})" "\n");
  ASSERT_EQ(added.answers.size(), 2u);
  // The entry carries the platform Quarvo runs on.
  const auto info = nlohmann::json::parse(added.answers[1]).value("ok", nlohmann::json::object());
  const std::string platform = info.value("platform", "");
  const std::string arch = info.value("arch", "");
  EXPECT_EQ(platform, "linux");
  const std::string id = "php-" + version;
  EXPECT_EQ(added.answers[0], R"({"id":1,"ok":{"id":")" + id + R"(","kind":"php","name":"PHP","version":")" + version +
                                  R"(","description":"PHP )" + version + R"x( (local folder)","platform":")x" +
                                  platform + R"(","arch":")" + arch +
                                  R"(","downloadUrl":"","archive":"zip",)"
                                  R"("stripComponents":0,"binPath":"php.exe","isServer":false,"source":"local"}})");

  // The system's own PHP is in the catalogue but not installed.
  const auto listed = run(R"({"id":2,"cmd":"packages_php_extensions","args":{"catalogId":")" + id + R"("}})" "\n"
                          R"({"id":3,"cmd":"packages_php_extensions","args":{"catalogId":"php-8.2-system"}})" "\n"
                          R"({"id":4,"cmd":"packages_add_local","args":{"input":{"kind":"lua","dir":"/"}}})" "\n"
                          R"({"id":5,"cmd":"packages_php_extensions","args":{"catalogId":"php-8.3"}})" "\n");
  ASSERT_EQ(listed.answers.size(), 4u);
  // Debian's calendar, ctype, dom ... are compiled into the product's builds: always on, not listed.
  EXPECT_TRUE(listed.answers[0].starts_with(R"({"id":2,"ok":["curl","exif",)")) << listed.answers[0];
  EXPECT_NE(listed.answers[0].find(R"("opcache")"), std::string::npos);
  EXPECT_EQ(listed.answers[0].find(R"("ctype")"), std::string::npos) << listed.answers[0];
  EXPECT_EQ(listed.answers[1], R"({"id":3,"err":"Package php-8.2-system isn't installed. Install it from Packages."})");
  EXPECT_TRUE(listed.answers[2].starts_with(R"({"id":4,"err":"invalid args `input` for command `packages_add_local`: )"))
      << listed.answers[2];
  // A Windows build is told where to go: the installed PHP of this platform.
  EXPECT_EQ(listed.answers[3], R"({"id":5,"err":"Package php-8.3 doesn't run on this system. Switch the service to PHP )" +
                                   version + " (" + id + R"() from its row on the Services tab."})");

  const auto removed = run(R"({"id":5,"cmd":"packages_remove","args":{"catalogId":")" + id + R"("}})" "\n");
  EXPECT_EQ(removed.answers, std::vector<std::string>{R"({"id":5,"ok":null})"});
  EXPECT_TRUE(fs::exists(php / "php"));
  EXPECT_EQ(read_text(root() / "catalog.custom.json"), "[]");
  EXPECT_EQ(read_text(root() / "installed.json"), "[]");
}

// Downloads that trickle in (40 bytes every 0.3 s, never ending) hold no thread of the program:
// with as many of them running as the blocking pool has threads (four), a command whose work runs
// on that pool still answers, the same as it answers without them, while every download goes on;
// had each download held a thread of the pool, it would never answer, since only the quit ends
// them. A quit then stops them without waiting out its limit, leaving none of their files.
TEST_F(PackagesIpc, SlowDownloadsHoldUpNothingAndAQuitEndsThemWithoutLeavingFiles) {
  testing::IpcSession ipc(kQuarvo, env());
  const auto php = ipc.call("packages_add_local", {{"input", {{"kind", "php"}, {"dir", debian_php_folder().string()}}}});
  ASSERT_TRUE(php.contains("ok")) << php.dump();
  const std::string php_id = php["ok"]["id"];
  const auto alone = ipc.call("packages_php_extensions", {{"catalogId", php_id}});
  ASSERT_TRUE(alone.contains("ok")) << alone.dump() << "\n" << ipc.seen();
  EXPECT_FALSE(alone["ok"].empty());

  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    const std::string path = "/slow-" + std::to_string(i) + ".zip";
    server_.serve_endless(path, std::string(40, 'z'), std::chrono::milliseconds(300));
    const auto added = ipc.call("packages_add_custom",
                                {{"input",
                                  {{"kind", "custom"}, {"name", "Slow " + std::to_string(i)}, {"version", "1.0"},
                                   {"downloadUrl", server_.url(path)}, {"binPath", "slow.exe"}, {"defaultPort", nullptr}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump() << "\n" << ipc.seen();
    ids.push_back(added["ok"]["id"]);
  }
  for (const auto& id : ids) ipc.send("packages_install", {{"catalogId", id}});
  // A download's bytes, from the `from`-th event on. The limits here only bound a failure: had a
  // download held a thread of the pool, the command would never answer at all.
  const auto receiving = [&](const std::string& id, size_t from) {
    return ipc.wait_event(
        [&](const testing::IpcSession::Json& e) {
          return e.value("event", "") == "ev:installProgress" && e["payload"].value("catalogId", "") == id &&
                 e["payload"].value("received", 0) > 0;
        },
        std::chrono::seconds(120), from);
  };
  // Every download has written its first bytes.
  for (const auto& id : ids) ASSERT_TRUE(receiving(id, 0)) << id << "\n" << ipc.seen();

  const auto listed = ipc.call("packages_php_extensions", {{"catalogId", php_id}});
  const size_t answered_at = ipc.events().size();
  ASSERT_TRUE(listed.contains("ok")) << listed.dump() << "\n" << ipc.seen();
  EXPECT_EQ(listed, (testing::IpcSession::Json{{"id", listed["id"]}, {"ok", alone["ok"]}}));
  for (const auto& id : ids) EXPECT_TRUE(receiving(id, answered_at)) << id << " stopped downloading\n" << ipc.seen();

  ipc.send("system_quit");
  const auto exited = ipc.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(exited) << ipc.seen();
  EXPECT_EQ(*exited, 0) << ipc.seen();
  // The quit's wait for the tasks (10 s) didn't run out: every download ended on its stop.
  EXPECT_EQ(ipc.stderr_text().find("[quarvo] quitting while"), std::string::npos) << ipc.stderr_text();
  EXPECT_TRUE(server_.clients_gone(ids.size(), std::chrono::seconds(60)));
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(root() / "downloads" / (id + ".zip"))) << id;
  EXPECT_TRUE(fs::is_empty(root() / "downloads"));
}

// The end of the input is a quit as well: a download that stalls is stopped and answered, and the
// program ends without waiting out the quit's limit, leaving none of its file.
TEST_F(PackagesIpc, TheEndOfTheInputEndsAStalledDownloadAtOnce) {
  server_.serve_endless(std::string(kMariadbPath), std::string(40, 'z'), std::chrono::milliseconds(300));
  testing::IpcSession ipc(kQuarvo, env(windows()));
  const int id = ipc.send("packages_install", {{"catalogId", "mariadb-11"}});
  ASSERT_TRUE(ipc.wait_event(
      [](const testing::IpcSession::Json& e) {
        return e.value("event", "") == "ev:installProgress" && e["payload"].value("received", 0) > 0;
      },
      std::chrono::seconds(120)))
      << ipc.seen();
  ipc.close_input();
  // The download never ends by itself, so any exit at all means the end of the input stopped it.
  const auto exited = ipc.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(exited) << ipc.seen();
  EXPECT_EQ(*exited, 0) << ipc.stderr_text();
  EXPECT_EQ(ipc.stderr_text().find("[quarvo] quitting while"), std::string::npos) << ipc.stderr_text();
  EXPECT_EQ(ipc.answer(id),
            (testing::IpcSession::Json{{"id", id},
                                       {"err", "Quarvo is quitting: packages_install was stopped before it finished."}}));
  EXPECT_TRUE(server_.clients_gone(1, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(root() / "downloads" / "mariadb-11.zip"));
}

}  // namespace
}  // namespace quarvo
