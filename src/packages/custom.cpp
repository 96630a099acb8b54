#include "packages/custom.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "json/read.hpp"
#include "packages/builtin.hpp"
#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "packages/package_files.hpp"
#include "packages/system.hpp"
#include "util/utf8.hpp"

namespace quarvo::packages {
namespace {

constexpr std::string_view kInputName = "AddCustomPackageInput";

// A kind's port when the input gives none.
std::optional<uint16_t> custom_default_port(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Mysql: return 3306;
    case ServiceKind::Postgres: return 5432;
    case ServiceKind::Redis: return 6379;
    case ServiceKind::Mongodb: return 27017;
    case ServiceKind::Caddy: return 2019;
    default: return std::nullopt;
  }
}

// Kinds that run as a listening server even without a default port.
bool runs_as_server(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Mysql:
    case ServiceKind::Postgres:
    case ServiceKind::Redis:
    case ServiceKind::Mongodb:
    case ServiceKind::Nginx:
    case ServiceKind::Apache:
    case ServiceKind::Mailpit: return true;
    default: return false;
  }
}

// "https" address whose path (before "?" or "#") names a .zip, .tar.gz or .tgz file: the archive
// format. Letter case doesn't matter. (ASCII lower-casing decides these checks as full Unicode
// lower-casing would: no other character lower-cases into one of the letters looked for.) A
// plain "http" address is refused with every other scheme, as the installer would refuse its
// download: an entry that could never install isn't added.
Result<std::string> archive_of_url(std::string_view url) {
  const std::string lower = util::ascii_lower(url);
  if (!lower.starts_with("https://")) return fail(std::string("Download URL must start with https://."));
  const std::string_view path = std::string_view(lower).substr(0, lower.find_first_of("?#"));
  if (path.ends_with(".zip")) return std::string("zip");
  if (path.ends_with(".tar.gz") || path.ends_with(".tgz")) return std::string("tar.gz");
  return fail(std::string("Only .zip and .tar.gz downloads are supported."));
}

// The version as an id part: lower case; ASCII letters, digits and "." kept; every run of other
// characters one "-"; no "-" at either end; "unknown" when nothing is left.
std::string version_slug(std::string_view version) {
  const std::string_view text = util::trim(version);
  std::string slug;
  const auto other = [&slug] {
    if (!slug.ends_with('-')) slug += '-';
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.') {
        slug += lower;
      } else {
        other();
      }
      continue;
    }
    // Of all non-ASCII characters only two lower-case to ASCII letters: U+0130 (to "i" and a
    // combining dot) and U+212A KELVIN SIGN (to "k"). Every other one is a separator.
    if (text.substr(i, 2) == "\xC4\xB0") {
      slug += 'i';
      other();
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      slug += 'k';
      i += 2;
    } else {
      other();
    }
  }
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "unknown";
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

}  // namespace

namespace {

// The same six values as a JSON array in declared order; defaultPort may be left off the end.
// Lengths and elements fail in the readers' style, the element named by its place.
Result<AddCustomPackageInput> read_input_sequence(const json::Array& items) {
  if (items.size() < 5 || items.size() > 6) {
    return fail(fmt::format("invalid length {}, expected struct {} with 6 elements", items.size(), kInputName));
  }
  AddCustomPackageInput in;
  const auto text = [&](size_t i, std::string& out) -> Status {
    auto r = json::read_string(items[i]);
    if (!r) return fail(json::in_element(i, r.error()));
    out = std::move(*r);
    return {};
  };
  auto kind = kind_from_json_value(items[0]);
  if (!kind) return fail(json::in_element(0, kind.error()));
  in.kind = *kind;
  const std::pair<size_t, std::string*> texts[] = {
      {1, &in.name}, {2, &in.version}, {3, &in.download_url}, {4, &in.bin_path}};
  for (const auto& [i, out] : texts) {
    if (auto r = text(i, *out); !r) return fail(std::move(r.error()));
  }
  if (items.size() == 6) {
    auto port = json::read_nullable(items[5], json::read_u16);
    if (!port) return fail(json::in_element(5, port.error()));
    in.default_port = *port;
  }
  return in;
}

}  // namespace

Result<AddCustomPackageInput> read_add_custom_package_input(const json::Value& v) {
  if (v.is_array()) return read_input_sequence(v.as_array());
  AddCustomPackageInput in;
  auto r = json::read_struct(v, kInputName,
                             {
                                 json::required("kind", in.kind, kind_from_json_value),
                                 json::required("name", in.name, json::read_string),
                                 json::required("version", in.version, json::read_string),
                                 json::required("downloadUrl", in.download_url, json::read_string),
                                 json::required("binPath", in.bin_path, json::read_string),
                                 json::optional("defaultPort", in.default_port, json::read_u16),
                             });
  if (!r) return fail(r.error());
  return in;
}

CatalogEntry new_package_entry(ServiceKind kind, std::string name, std::string version,
                               std::string source) {
  CatalogEntry e;
  e.kind = kind;
  e.name = std::move(name);
  e.version = std::move(version);
  auto here = current_catalog_platform();
  e.platform = std::move(here.platform);
  e.arch = std::move(here.arch);
  e.archive = "zip";
  e.strip_components = 0;
  e.is_server = false;
  e.source = std::move(source);
  return e;
}

std::string register_local_package(const CatalogEntry& entry,
                                   const std::vector<CatalogEntry>& custom) {
  std::set<std::string, std::less<>> ids;
  for (const auto& e : builtin_catalog()) ids.insert(e.id);
  for (const auto& e : custom) ids.insert(e.id);
  // The ids of the system's own builds ("php-8.2-system") are theirs on every machine, found or
  // not: a user's entry of version "8.2-system" gets another.
  const auto taken = [&ids](const std::string& id) { return ids.contains(id) || is_system_id(id); };

  const std::string candidate =
      fmt::format("{}-{}", records::service_kind_name(entry.kind), version_slug(entry.version));
  if (!taken(candidate)) return candidate;
  std::string base = candidate;
  if (entry.source == "local") {
    base = candidate + "-local";
    if (!taken(base)) return base;
  }
  for (unsigned long n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
}

std::span<const std::string_view> default_bin_names(ServiceKind kind) {
  static constexpr std::string_view kNode[] = {"node.exe"};
  static constexpr std::string_view kPhp[] = {"php.exe"};
  static constexpr std::string_view kPython[] = {"python.exe"};
  static constexpr std::string_view kMysql[] = {"bin/mariadbd.exe", "bin/mysqld.exe"};
  static constexpr std::string_view kPostgres[] = {"bin/postgres.exe"};
  static constexpr std::string_view kRedis[] = {"redis-server.exe"};
  static constexpr std::string_view kMongodb[] = {"bin/mongod.exe"};
  static constexpr std::string_view kCaddy[] = {"caddy.exe"};
  static constexpr std::string_view kNginx[] = {"nginx.exe"};
  static constexpr std::string_view kApache[] = {"bin/httpd.exe"};
  static constexpr std::string_view kPhpmyadmin[] = {"index.php"};
  static constexpr std::string_view kMailpit[] = {"mailpit.exe"};
  switch (kind) {
    case ServiceKind::Node: return kNode;
    case ServiceKind::Php: return kPhp;
    case ServiceKind::Python: return kPython;
    case ServiceKind::Mysql: return kMysql;
    case ServiceKind::Postgres: return kPostgres;
    case ServiceKind::Redis: return kRedis;
    case ServiceKind::Mongodb: return kMongodb;
    case ServiceKind::Caddy: return kCaddy;
    case ServiceKind::Nginx: return kNginx;
    case ServiceKind::Apache: return kApache;
    case ServiceKind::Phpmyadmin: return kPhpmyadmin;
    case ServiceKind::Mailpit: return kMailpit;
    case ServiceKind::Custom: return {};
  }
  return {};
}

Result<CatalogEntry> add_custom_package(const AddCustomPackageInput& input) {
  const std::string url(util::trim(input.download_url));
  auto archive = archive_of_url(url);
  if (!archive) return fail(std::move(archive.error()));

  const std::string version(util::trim(input.version));
  if (version.empty()) return fail(std::string("Version is required."));

  std::string bin_path;
  if (const std::string_view typed = util::trim(input.bin_path); !typed.empty()) {
    auto normalized = normalize_bin_path(typed);
    if (!normalized) return fail(std::move(normalized.error()));
    bin_path = std::move(*normalized);
  } else if (const auto names = default_bin_names(input.kind); !names.empty()) {
    bin_path = std::string(names.front());
  } else {
    return fail(std::string("Enter the executable's file name (e.g. app.exe)."));
  }

  std::string name = package_name_or_default(input.kind, input.name);
  CatalogEntry entry = new_package_entry(input.kind, name, version, "url");
  entry.description = fmt::format("{} {} (custom download)", name, version);
  entry.download_url = url;
  entry.archive = std::move(*archive);
  entry.bin_path = std::move(bin_path);
  entry.default_port = input.default_port ? input.default_port : custom_default_port(input.kind);
  entry.is_server = entry.default_port.has_value() || runs_as_server(input.kind);

  const auto append = [&entry](std::vector<CatalogEntry>& list) -> Result<ListChange> {
    entry.id = register_local_package(entry, list);
    list.push_back(entry);
    return ListChange::Save;
  };
  if (auto saved = change_custom_catalog(append); !saved) return fail(std::move(saved.error()));
  return entry;
}

Result<std::string> packages_add_custom(const AddCustomPackageInput& input) {
  auto entry = add_custom_package(input);
  if (!entry) return fail(std::move(entry.error()));
  return package_record_json(*entry);
}

}  // namespace quarvo::packages
