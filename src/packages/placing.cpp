#include "packages/placing.hpp"

#include <system_error>

#include <fmt/format.h>

#include "packages/exec_search.hpp"
#include "packages/package_files.hpp"
#include "platform/executables.hpp"
#include "util/os_error.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSearchDepth = 4;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Whether `path` begins, name by name, with `prefix`.
bool begins_with(const fs::path& path, const fs::path& prefix) {
  auto a = path.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (a == path.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

Status finish_extracted_package(const CatalogEntry& entry, const fs::path& staging) {
  const std::string bin_file = platform::executable_file_name(entry.bin_path);
  if (present(staging / bin_file)) return {};

  const std::string name = platform::executable_file_name(bin_file_name(entry.bin_path));
  const auto not_found = [&name] {
    return fail(fmt::format("Couldn't find {} in the downloaded archive.", name));
  };
  auto found = find_executable(staging, name, kSearchDepth);
  if (!found) return not_found();

  // The staging folder's own entries: a single folder holding the executable is flattened.
  std::error_code ec;
  std::vector<fs::path> top;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(util::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    top.push_back(it->path());
  }
  std::error_code type_ec;
  if (top.size() == 1 && fs::is_directory(top.front(), type_ec) && begins_with(*found, top.front())) {
    const fs::path rel = found->lexically_relative(top.front());
    fs::path hoist = staging;
    hoist += ".hoist";
    fs::remove_all(hoist, ec);
    fs::rename(top.front(), hoist, ec);
    if (ec) return fail(util::os_error_text(ec));
    fs::remove(staging, ec);
    if (ec) return fail(util::os_error_text(ec));
    fs::rename(hoist, staging, ec);
    if (ec) return fail(util::os_error_text(ec));
    found = staging / rel;
    if (present(staging / bin_file)) return {};
  }

  if (entry.source == "builtin") return not_found();
  const auto bin_path = relative_path_string(*found, staging);
  if (!bin_path) return not_found();

  bool missing = false;
  auto saved = change_custom_catalog([&](std::vector<CatalogEntry>& list) -> Result<ListChange> {
    for (auto& e : list) {
      if (e.id == entry.id) {
        e.bin_path = *bin_path;
        return ListChange::Save;
      }
    }
    missing = true;
    return ListChange::Keep;
  });
  if (!saved) return saved;
  if (missing) return fail(fmt::format("Package \"{}\" isn't a user-added entry", entry.id));
  return {};
}

}  // namespace quarvo::packages
