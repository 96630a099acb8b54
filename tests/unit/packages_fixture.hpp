#pragma once
// The fixture of the catalogue tests: a data root of the test's own, the real vendor servers
// (no endpoint variable set), and small builders of catalogue files.

#include <filesystem>
#include <list>
#include <string>
#include <string_view>

#include "packages/endpoints.hpp"
#include "packages/entries.hpp"
#include "test_support.hpp"

namespace quarvo::packages::testing {

class PackagesTest : public quarvo::testing::DataRootTest {
 protected:
  PackagesTest() {
    for (Endpoint e : kAllEndpoints) endpoints_.emplace_back(std::string(endpoint_variable(e)), std::nullopt);
  }
  std::filesystem::path custom_file() const { return root() / "catalog.custom.json"; }
  std::filesystem::path installed_file() const { return root() / "installed.json"; }

  // A user entry of this platform.
  static CatalogEntry entry(std::string id, ServiceKind kind, std::string version,
                            std::string bin_path = "app.exe") {
    CatalogEntry e;
    e.id = std::move(id);
    e.kind = kind;
    e.name = "Test";
    e.version = std::move(version);
    e.platform = "win32";
    e.arch = "x64";
    e.download_url = "https://example.test/a.zip";
    e.archive = "zip";
    e.bin_path = std::move(bin_path);
    e.source = "url";
    return e;
  }

 private:
  std::list<quarvo::testing::ScopedEnv> endpoints_;
};

}  // namespace quarvo::packages::testing
