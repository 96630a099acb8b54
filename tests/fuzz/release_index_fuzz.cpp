// Fuzz target for the readers of the vendors' release indexes (HTML listings scanned with
// patterns, JSON indexes) and of the update check's release notes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update_check.hpp"
#include "packages/release_indexes.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace {

using namespace quarvo;

void scan(std::string_view page) {
  packages::PhpBuilds builds;
  packages::scan_php_page(page, "https://php.test/downloads/releases/", true, builds);
  packages::scan_php_page(page, "https://php.test/downloads/releases/archives/", false, builds);
  (void)packages::php_release_rows(builds);
  (void)packages::python_release_rows(page);
  (void)packages::mariadb_release_rows(page);
  (void)packages::nginx_release_rows(page);
  for (const char* toolset : {"VS17", "VS18"}) {
    for (const auto& row : packages::parse_apache_release_page(page, toolset)) {
      if (row.date && row.date->size() < 10) std::abort();  // "20yy-mm-dd"
    }
  }
  if (auto index = packages::read_node_index(page)) (void)packages::node_release_rows(*index);
  if (auto index = packages::read_phpmyadmin_index(page)) (void)packages::phpmyadmin_release_rows(*index);
  if (auto list = packages::read_github_releases(page)) {
    static const util::Regex kTag = util::Regex::fixed(R"(^v?(\d+\.\d+\.\d+)$)");
    (void)packages::mailpit_release_rows(*list, kTag, "mailpit-windows-amd64.zip");
  }

  const auto notes = app::clean_release_notes(page);
  if (notes) {
    if (notes->empty()) std::abort();
    // At most 4000 characters, then the two line feeds and the ellipsis.
    size_t chars = 0;
    for (char c : *notes) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars > 4003) std::abort();
    if (util::is_valid_utf8(page) && !util::is_valid_utf8(*notes)) std::abort();
  }
  (void)app::version_newer(page, "1.2.3");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scan(text);
  scan(util::lossy_utf8(text));  // what the readers are given
  return 0;
}
