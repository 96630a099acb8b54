#include "packages/common.hpp"

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "platform/files.hpp"
#include "util/utf8.hpp"

namespace quarvo::packages {

std::filesystem::path packages_dir() { return core::data_root() / "packages"; }

std::filesystem::path downloads_dir() { return core::data_root() / "downloads"; }

bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<std::string> normalize_bin_path(std::string_view text) {
  std::string path(util::trim(text));
  // The executable's name reaches the file system when the package is installed and run.
  if (auto named = platform::path_from_text(path); !named) return fail(std::move(named.error()));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t start = 0;
  while (path.compare(start, 2, "./") == 0) start += 2;
  path.erase(0, start);

  bool relative = !path.empty() && !path.starts_with('/');
  // A drive, with or without a root ("C:/x", "C:x"), names a place outside the package folder.
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (relative && path.size() >= 2 && is_letter(path[0]) && path[1] == ':') relative = false;
  for (size_t begin = 0; relative && begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(begin, end - begin) == "..") relative = false;
    begin = end + 1;
  }
  if (!relative) {
    return fail(fmt::format("\"{}\" must be a path relative to the package folder.", path));
  }
  return path;
}

std::string_view kind_display_name(records::ServiceKind kind) {
  using records::ServiceKind;
  switch (kind) {
    case ServiceKind::Node: return "Node.js";
    case ServiceKind::Php: return "PHP";
    case ServiceKind::Python: return "Python";
    case ServiceKind::Mysql: return "MariaDB";
    case ServiceKind::Postgres: return "PostgreSQL";
    case ServiceKind::Redis: return "Redis";
    case ServiceKind::Mongodb: return "MongoDB";
    case ServiceKind::Caddy: return "Caddy";
    case ServiceKind::Nginx: return "Nginx";
    case ServiceKind::Apache: return "Apache";
    case ServiceKind::Phpmyadmin: return "phpMyAdmin";
    case ServiceKind::Mailpit: return "Mailpit";
    case ServiceKind::Custom: return "Custom";
  }
  return "Custom";
}

std::string package_name_or_default(records::ServiceKind kind, std::optional<std::string_view> name) {
  if (name) {
    const std::string_view trimmed = util::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kind_display_name(kind));
}

Result<records::ServiceKind> kind_from_json_value(const json::Value& v) {
  return records::deserialize_service_kind(v);
}

}  // namespace quarvo::packages
