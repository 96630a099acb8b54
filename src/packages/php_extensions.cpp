#include "packages/php_extensions.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "json/write.hpp"
#include "packages/catalog.hpp"
#include "platform/executables.hpp"
#include "platform/server_builds.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::packages {

std::vector<std::string> list_php_extensions(const std::filesystem::path& php_folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(php_folder / "ext", ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto name = platform::php_extension_name(util::path_text(it->path().filename()))) {
      names.push_back(std::move(*name));
    }
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return util::ascii_lower(a) < util::ascii_lower(b);
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool counts_as_built_in(std::string_view module) {
  static const std::set<std::string, std::less<>> kPhpItself = {"core",   "date",     "hash",     "json",
                                                                "lexbor", "pcre",     "random",   "reflection",
                                                                "spl",    "standard", "uri"};
  const std::string name = util::ascii_lower(module);
  if (kPhpItself.contains(name)) return true;
  const auto& elsewhere = platform::php_extensions_built_in_elsewhere();
  return std::find(elsewhere.begin(), elsewhere.end(), name) != elsewhere.end();
}

std::vector<std::string> built_in_extension_files(const std::vector<std::string>& names,
                                                  const std::set<std::string>& compiled_in) {
  std::set<std::string, std::less<>> files;
  for (const auto& name : names) files.insert(util::ascii_lower(name));
  std::vector<std::string> out;
  for (const auto& module : platform::php_extensions_built_in_elsewhere()) {
    if (files.contains(module) && !compiled_in.contains(module)) out.push_back(module);
  }
  return out;
}

std::vector<std::string> with_built_in(std::vector<std::string> files, const std::set<std::string>& built_in) {
  std::erase_if(files, [](const std::string& name) { return counts_as_built_in(name); });
  std::set<std::string> known;
  for (const auto& name : files) known.insert(util::ascii_lower(name));
  for (const auto& module : built_in) {
    const std::string name = util::ascii_lower(module);
    if (name.empty() || counts_as_built_in(name) || !known.insert(name).second) continue;
    files.push_back(name);
  }
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return util::ascii_lower(a) < util::ascii_lower(b);
  });
  return files;
}

Result<std::vector<std::string>> list_php_extensions_of_package(std::string_view catalog_id) {
  const auto executable = package_bin_path(catalog_id);
  if (!executable) {
    // An id this platform doesn't offer is told where to go, as its service's start is.
    return fail(package_missing_text(catalog_id, records::ServiceKind::Php));
  }
  return list_php_extensions(executable->parent_path());
}

runtime::Task<Result<std::string>> packages_php_extensions(std::string catalog_id, BuiltInModules built_in) {
  auto job = [catalog_id, built_in = std::move(built_in)]() -> Result<std::vector<std::string>> {
    auto files = list_php_extensions_of_package(catalog_id);
    if (!files) return files;
    // Only a PHP binary is asked: another kind's program knows nothing of PHP's options.
    const auto entry = find_catalog_entry(catalog_id);
    const auto php = package_bin_path(catalog_id);
    if (!entry || entry->kind != records::ServiceKind::Php || !php) return files;
    return with_built_in(std::move(*files), built_in ? built_in(*php) : std::set<std::string>{});
  };
  Result<std::vector<std::string>> names = fail(std::string("the extension listing ended without a result"));
  try {
    names = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    names = fail(fmt::format("the extension listing failed: {}", e.what()));
  }
  if (!names) co_return fail(std::move(names.error()));
  co_return json::compact(json::from_list(*names));
}

}  // namespace quarvo::packages
