#include "package_folders.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quarvo::testing {

std::filesystem::path register_package(const std::filesystem::path& data_root, const std::string& catalog_id,
                                       const std::vector<PackageLink>& links, const std::string& version) {
  const auto dir = data_root / "packages" / catalog_id;
  std::filesystem::create_directories(dir);
  for (const auto& link : links) {
    const auto at = dir / link.file;
    std::filesystem::create_directories(at.parent_path());
    std::error_code ec;
    std::filesystem::remove(at, ec);
    std::filesystem::create_symlink(link.target, at);
  }
  const auto registry = data_root / "installed.json";
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (std::ifstream in(registry); in) {
    std::stringstream text;
    text << in.rdbuf();
    rows = nlohmann::ordered_json::parse(text.str());
  }
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& row : rows) {
    if (row.value("catalogId", "") != catalog_id) kept.push_back(row);
  }
  kept.push_back({{"catalogId", catalog_id},
                  {"version", version},
                  {"dir", dir.string()},
                  {"installedAt", "2026-01-01T00:00:00.000Z"}});
  std::ofstream(registry, std::ios::trunc) << kept.dump(2);
  return dir;
}

}  // namespace quarvo::testing
