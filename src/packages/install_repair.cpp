#include "packages/install_repair.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "packages/common.hpp"
#include "packages/package_files.hpp"
#include "packages/system.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAside = ".previous";
constexpr std::string_view kStaging = ".installing";
constexpr std::string_view kHoist = ".installing.hoist";

// The id in ".<id><suffix>", or none.
std::optional<std::string> id_in(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() + 1 || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
  std::string id(name.substr(1, name.size() - 1 - suffix.size()));
  if (!is_plain_folder_name(id)) return std::nullopt;
  return id;
}

bool registry_names(const std::vector<InstalledPackage>& rows, const std::string& id, const fs::path& folder) {
  for (const auto& row : rows) {
    if (row.catalog_id == id && fs::path(row.dir).lexically_normal() == folder.lexically_normal()) return true;
  }
  return false;
}

bool remove_tree(const fs::path& p) {
  std::error_code ec;
  return fs::remove_all(p, ec) > 0 && !ec;
}

// A folder made of links and folders alone, as the install of a system build lays it out: its
// removal takes nothing but the links.
bool only_links(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec || (type != fs::file_type::symlink && type != fs::file_type::directory)) return false;
  }
  return !ec;
}

}  // namespace

void repair_interrupted_installs() {
  repair_interrupted_installs(packages_dir(), downloads_dir(), core::data_root() / "tools" / "bin");
}

void repair_interrupted_installs(const fs::path& packages, const fs::path& downloads, const fs::path& tools_bin) {
  std::vector<std::string> restored;
  std::vector<std::string> unrecorded;  // system builds' folders whose install ended before its row
  size_t removed = 0;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(packages, ec)) entries.push_back(e.path());
  // Read once, and only when there is something to decide.
  std::optional<Result<std::vector<InstalledPackage>>> registry;
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    std::error_code kind_ec;
    if (!fs::is_directory(fs::symlink_status(path, kind_ec))) continue;
    if (id_in(name, kHoist) || id_in(name, kStaging)) {
      if (remove_tree(path)) ++removed;
      continue;
    }
    if (is_system_id(name) && is_plain_folder_name(name)) {
      // The end came after the folder of links took its place and before installed.json had its
      // row: the install never answered, so it is taken back whole.
      if (!registry) registry = load_installed_for_change();
      if (!*registry || registry_names(**registry, name, path) || !only_links(path)) continue;
      if (remove_tree(path)) unrecorded.push_back(name);
      continue;
    }
    const auto id = id_in(name, kAside);
    if (!id) continue;
    const fs::path package = packages / *id;
    std::error_code there_ec;
    if (fs::symlink_status(package, there_ec).type() != fs::file_type::not_found) {
      // The swap was done; only the earlier folder's removal was cut short.
      if (remove_tree(path)) ++removed;
      continue;
    }
    if (!registry) registry = load_installed_for_change();
    if (!*registry) continue;  // can't tell: left as it is
    if (!registry_names(**registry, *id, package)) {
      if (remove_tree(path)) ++removed;
      continue;
    }
    std::error_code moved;
    fs::rename(path, package, moved);
    if (!moved) restored.push_back(*id);
  }
  for (const auto& e : fs::directory_iterator(downloads, ec)) {
    std::error_code file_ec;
    if (!e.is_regular_file(file_ec)) continue;
    if (fs::remove(e.path(), file_ec)) ++removed;
  }
  for (const auto& e : fs::directory_iterator(tools_bin, ec)) {
    std::error_code file_ec;
    if (e.path().extension() != ".part" || !e.is_regular_file(file_ec)) continue;
    if (fs::remove(e.path(), file_ec)) ++removed;
  }

  if (restored.empty() && unrecorded.empty() && removed == 0) return;
  std::string line = "[quarvo] interrupted installs:";
  if (!restored.empty()) {
    line += " put back the earlier installation of";
    for (size_t i = 0; i < restored.size(); ++i) line += (i == 0 ? " " : ", ") + restored[i];
    if (!unrecorded.empty() || removed > 0) line += ";";
  }
  if (!unrecorded.empty()) {
    line += " removed the package folder of";
    for (size_t i = 0; i < unrecorded.size(); ++i) line += (i == 0 ? " " : ", ") + unrecorded[i];
    line += ", whose install ended before it was recorded";
    if (removed > 0) line += ";";
  }
  if (removed > 0) {
    line += fmt::format(" removed {} leftover {}", removed, removed == 1 ? "folder or download" : "folders and downloads");
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace quarvo::packages
