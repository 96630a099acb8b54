// Debian's PHP as Quarvo runs it, whole as the product's PHP builds are: Debian ships as modules
// of their own much of what the vendors' builds have compiled in (ctype, dom, iconv, phar,
// tokenizer, xml ...), and Quarvo's php.ini reads none of Debian's conf.d. Through Quarvo's own
// launchers and proxy (`quarvo --ipc-stdio`), on fresh environments of the PHP templates (php-cgi
// workers behind Nginx and Apache, PHP's built-in server): a page finds each such module the
// build's extension folder has loaded and reads a file of a phar archive through phar://; and
// Debian's Composer, packed into a real composer.phar, finds Laravel 11's platform requirements
// met under the environment's php.ini.
#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

const fs::path kMakePhar = QUARVO_MAKE_PHAR;
const fs::path kTestbed = QUARVO_TESTBED;

// What the vendors' Windows builds of PHP 8.2 have compiled in beyond PHP's own core parts, as
// their `php -m` lists it: written out here, apart from the product's list, so that a module
// dropped from that list fails this test.
const std::vector<std::string> kCompiledInThere = {
    "bcmath",   "calendar", "ctype", "dom",      "filter",    "iconv",     "libxml",    "mysqlnd", "pdo",
    "phar",     "readline", "session", "simplexml", "tokenizer", "xml", "xmlreader", "xmlwriter", "zlib"};

// Laravel 11's platform requirements (laravel/framework's composer.json, branch 11.x).
const std::vector<std::string> kLaravel11Extensions = {"ctype", "filter", "hash",     "mbstring",
                                                       "openssl", "session", "tokenizer"};

class PhpModulesServers : public testing::ServersTest {
 protected:
  // The system's PHP as its package folder holds it: the program, and the extension folder.
  fs::path php() const { return root() / "packages" / packages_["php"] / "php"; }
  fs::path ext() const { return root() / "packages" / packages_["php"] / "ext"; }

  // A page of the environment through Quarvo's proxy, as a browser asks for it by its name.
  std::string page(const Json& env, const std::string& path) {
    httplib::Client http("127.0.0.1", proxy_port());
    http.set_read_timeout(60s);
    const auto answer = http.Get(path, httplib::Headers{{"Host", env.value("domain", "")}});
    if (!answer) return "no answer: " + httplib::to_string(answer.error());
    if (answer->status != 200) return "status " + std::to_string(answer->status) + ": " + answer->body;
    return answer->body;
  }

  // A phar archive made with Debian's PHP (with its own configuration, which loads Phar), holding
  // the given files; ENTRY "" makes an archive of data alone.
  void make_phar(const fs::path& out, const std::string& entry,
                 const std::vector<std::pair<std::string, fs::path>>& files) {
    std::vector<std::string> args = {"-d", "phar.readonly=0", kMakePhar.string(), out.string(), entry};
    for (const auto& [inner, source] : files) args.push_back(inner + "=" + source.string());
    const auto made = quarvo::testing::run_process(php(), args, "", {}, 120s);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }
};

// A page that says, for each module, whether PHP has it.
std::string modules_page(const std::vector<std::string>& modules) {
  std::string list;
  for (const auto& m : modules) list += "'" + m + "',";
  return "<?php foreach ([" + list + "] as $m) echo $m, '=', extension_loaded($m) ? 'on' : 'off', \"\\n\";\n";
}

TEST_F(PhpModulesServers, EveryPhpTemplateRunsWithTheModulesThereAndReadsAPharArchive) {
  auto ipc = start();
  struct Site {
    std::string template_id;
    std::vector<std::pair<std::string, std::string>> services;
  };
  const Site sites[] = {
      {"php-nginx", {{"nginx", "web"}, {"php", "php"}}},
      {"php-apache", {{"apache", "web"}, {"php", "php"}}},
      {"php", {{"php", "web"}}},
  };
  std::vector<Json> envs;
  for (const auto& site : sites) envs.push_back(create(*ipc, site.template_id, site.services));
  ASSERT_FALSE(packages_["php"].empty());

  // Each module is on where the build's extension folder has it or the binary has it compiled in.
  const auto listed = quarvo::testing::run_process(php(), {"-n", "-m"}, "", {}, 60s);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> compiled_in;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    compiled_in.insert(line);
  }
  ASSERT_TRUE(compiled_in.contains("core")) << listed.out;
  std::string expected;
  for (const auto& m : kCompiledInThere) {
    const bool there = fs::exists(ext() / (m + ".so")) || compiled_in.contains(m);
    expected += m + "=" + (there ? "on" : "off") + "\n";
  }
  // Debian's own packages the test machine has (php8.2-xml, -mysql, -common, -bcmath, -readline).
  for (const char* m : {"bcmath", "calendar", "ctype", "dom", "iconv", "pdo", "phar", "simplexml", "tokenizer", "xml",
                        "xmlreader", "xmlwriter"}) {
    ASSERT_NE(expected.find(std::string(m) + "=on\n"), std::string::npos) << m << " isn't in " << ext();
  }

  for (size_t i = 0; i < envs.size(); ++i) {
    SCOPED_TRACE(sites[i].template_id);
    const Json& env = envs[i];
    const fs::path pub = fs::path(env.value("path", "")) / "public";
    write_text(pub / "modules.php", modules_page(kCompiledInThere));
    write_text(dir_ / ("hello-" + std::to_string(i) + ".txt"), "a file inside a phar of " + sites[i].template_id + "\n");
    make_phar(pub / "data.phar", "", {{"docs/hello.txt", dir_ / ("hello-" + std::to_string(i) + ".txt")}});
    write_text(pub / "phar.php",
               "<?php echo file_get_contents('phar://' . __DIR__ . '/data.phar/docs/hello.txt');\n");
    // PHP's workers first, then the web server in front of them.
    if (sites[i].services.size() > 1) {
      const auto php = start_service(*ipc, env, service_named(env, "php"));
      ASSERT_TRUE(php.running) << php.message << "\n" << ipc->stderr_text();
    }
    const auto web = start_service(*ipc, env, service_named(env, "web"));
    ASSERT_TRUE(web.running) << web.message << "\n" << ipc->stderr_text();

    EXPECT_EQ(page(env, "/modules.php"), expected);
    EXPECT_EQ(page(env, "/phar.php"), "a file inside a phar of " + sites[i].template_id + "\n");
  }
}

// Composer's own check of the platform: PHP's version and Laravel 11's extensions, under the
// php.ini the environment's PHP service starts with and the project's scan folder, as the
// blueprint runs give it to Composer. The composer.phar is Debian's Composer packed into a real
// archive, so the run needs Phar too.
TEST_F(PhpModulesServers, ComposerFindsLaravel11sPlatformRequirementsMet) {
  auto ipc = start();
  const Json env = create(*ipc, "php-nginx", {{"nginx", "web"}, {"php", "php"}});
  const Json& php_service = service_named(env, "php");
  const auto started = start_service(*ipc, env, php_service);
  ASSERT_TRUE(started.running) << started.message << "\n" << ipc->stderr_text();
  const fs::path ini = root() / "data" / env.value("id", "") / php_service.value("id", "") / "php.ini";
  ASSERT_TRUE(fs::exists(ini));

  const fs::path project = env.value("path", "");
  std::string required = R"("php": "^8.2")";
  for (const auto& e : kLaravel11Extensions) required += ",\n    \"ext-" + e + "\": \"*\"";
  write_text(project / "composer.json", "{\n  \"name\": \"quarvo-test/laravel-platform\",\n  \"require\": {\n    " +
                                            required + "\n  }\n}\n");
  // A lock of no packages: the root package's requirements are what is checked.
  write_text(project / "composer.lock",
             R"({"_readme": [], "content-hash": "0", "packages": [], "packages-dev": [], "aliases": [],)"
             R"( "minimum-stability": "stable", "stability-flags": [], "prefer-stable": false,)"
             R"( "prefer-lowest": false, "platform": [], "platform-dev": [], "plugin-api-version": "2.3.0"})"
             "\n");

  const fs::path composer_home = dir_ / "composer-home";
  fs::create_directories(composer_home);
  const auto ran = quarvo::testing::run_process(
      php(), {"-c", ini.string(), (kTestbed / "tools" / "composer.phar").string(), "check-platform-reqs", "--lock",
              "--no-ansi", "--working-dir=" + project.string()},
      "",
      {{"PHP_INI_SCAN_DIR", (project / ".quarvo" / "php").string()},
       {"PHPRC", std::nullopt},
       {"COMPOSER_HOME", composer_home.string()},
       {"COMPOSER_NO_INTERACTION", "1"},
       {"HOME", home().string()}},
      300s);
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  for (const auto& e : kLaravel11Extensions) {
    const size_t at = ran.out.find("ext-" + e + " ");
    ASSERT_NE(at, std::string::npos) << e << "\n" << ran.out << ran.err;
    const std::string line = ran.out.substr(at, ran.out.find('\n', at) - at);
    EXPECT_NE(line.find("success"), std::string::npos) << line;
  }
  EXPECT_EQ(ran.out.find("missing"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("failed"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace quarvo
