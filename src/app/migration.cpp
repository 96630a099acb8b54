#include <cstdio>
#include <string>

#include "app/startup.hpp"
#include "core/data_root.hpp"
#include "packages/common.hpp"
#include "packages/package_files.hpp"
#include "platform/files.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::app {
namespace {

// True when `dir` is the folder `old` or lies below it: the text continues after it with a path
// separator. A sibling folder whose name only begins the same ("runtimesX") is not below it.
bool is_below(std::string_view dir, std::string_view old) {
  if (!dir.starts_with(old)) return false;
  if (dir.size() == old.size()) return true;
  const char next = dir[old.size()];
  return next == '/' || next == '\\';
}

}  // namespace

void migrate_package_folder() {
  const auto old_dir = core::data_root() / "runtimes";
  const auto new_dir = packages::packages_dir();
  std::error_code ec;
  // Only an existing folder (a link to one counts) and nothing at all at the new place.
  if (!std::filesystem::is_directory(old_dir, ec) || platform::path_exists(new_dir)) return;
  std::filesystem::rename(old_dir, new_dir, ec);
  if (ec) {
    std::fprintf(stderr, "Quarvo: couldn't move %s to %s: %s\n", util::path_text(old_dir).c_str(),
                 util::path_text(new_dir).c_str(), util::os_error_text(ec).c_str());
    return;
  }
  const std::string old_text = util::path_text(old_dir);
  const std::string new_text = util::path_text(new_dir);
  std::lock_guard lock(packages::INSTALLED_LOCK);
  auto rows = packages::load_installed_for_change();
  if (!rows) {
    // An installed.json that can't be read is left as it is rather than replaced by nothing.
    std::fprintf(stderr, "Quarvo: %s\n", rows.error().c_str());
    return;
  }
  for (auto& row : *rows) {
    if (is_below(row.dir, old_text)) row.dir = new_text + row.dir.substr(old_text.size());
  }
  if (auto saved = packages::save_installed(*rows); !saved) {
    std::fprintf(stderr, "Quarvo: couldn't update installed.json after moving packages: %s\n",
                 saved.error().c_str());
  }
}

}  // namespace quarvo::app
