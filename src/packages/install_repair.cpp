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

}  // namespace

void repair_interrupted_installs() {
  repair_interrupted_installs(packages_dir(), downloads_dir(), core::data_root() / "tools" / "bin");
}

void repair_interrupted_installs(const fs::path& packages, const fs::path& downloads, const fs::path& tools_bin) {
  std::vector<std::string> restored;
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

  if (restored.empty() && removed == 0) return;
  std::string line = "[quarvo] interrupted installs:";
  if (!restored.empty()) {
    line += " put back the earlier installation of";
    for (size_t i = 0; i < restored.size(); ++i) line += (i == 0 ? " " : ", ") + restored[i];
    if (removed > 0) line += ";";
  }
  if (removed > 0) {
    line += fmt::format(" removed {} leftover {}", removed, removed == 1 ? "folder or download" : "folders and downloads");
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace quarvo::packages
