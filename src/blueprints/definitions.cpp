#include "blueprints/definitions.hpp"

#include <charconv>

#include "json/read.hpp"
#include "util/utf8.hpp"

namespace quarvo::blueprints {

using records::ServiceKind;

std::string_view blueprint_id(BlueprintKind kind) {
  switch (kind) {
    case BlueprintKind::Wordpress: return "wordpress";
    case BlueprintKind::Laravel: return "laravel";
    case BlueprintKind::Drupal: return "drupal";
  }
  return "";
}

std::string_view blueprint_display_name(BlueprintKind kind) {
  switch (kind) {
    case BlueprintKind::Wordpress: return "WordPress";
    case BlueprintKind::Laravel: return "Laravel";
    case BlueprintKind::Drupal: return "Drupal";
  }
  return "";
}

std::optional<BlueprintKind> blueprint_from_id(std::string_view id) {
  for (BlueprintKind kind : kAllBlueprints) {
    if (blueprint_id(kind) == id) return kind;
  }
  return std::nullopt;
}

std::vector<VersionOffer> blueprint_versions(BlueprintKind kind) {
  switch (kind) {
    case BlueprintKind::Wordpress: return {{"latest", "Latest"}};
    case BlueprintKind::Laravel: return {{"12.x", "12.x"}, {"11.x", "11.x"}};
    case BlueprintKind::Drupal: return {{"11.x", "11.x"}, {"10.x", "10.x"}};
  }
  return {};
}

std::vector<ServiceKind> blueprint_databases(BlueprintKind kind) {
  if (kind == BlueprintKind::Wordpress) return {ServiceKind::Mysql};
  return {ServiceKind::Mysql, ServiceKind::Postgres};
}

std::vector<std::string> blueprint_extensions(BlueprintKind kind) {
  switch (kind) {
    case BlueprintKind::Wordpress:
      return {"mysqli", "curl", "gd", "mbstring", "openssl", "zip", "fileinfo", "intl", "exif"};
    case BlueprintKind::Laravel:
      return {"pdo_mysql", "pdo_pgsql", "mbstring", "openssl", "fileinfo", "curl", "zip", "intl"};
    case BlueprintKind::Drupal:
      return {"pdo_mysql", "pdo_pgsql", "gd",      "mbstring", "openssl",
              "curl",      "zip",       "opcache", "xml",      "fileinfo"};
  }
  return {};
}

namespace {

struct Fixed {
  std::string_view description;
  std::string_view icon;
  std::string_view php_min;
  bool needs_admin;
};

Fixed fixed(BlueprintKind kind) {
  switch (kind) {
    case BlueprintKind::Wordpress:
      return {"WordPress with WP-CLI, pretty permalinks and an admin account.", "Newspaper", "7.4", true};
    case BlueprintKind::Laravel:
      return {"Fresh Laravel app with Composer, .env wired to the database and mail, migrations run.",
              "Flame", "8.2", false};
    case BlueprintKind::Drupal:
      return {"Drupal recommended project with Drush, installed with the standard profile.", "Droplet",
              "8.3", true};
  }
  return {};
}

}  // namespace

json::Ordered blueprint_def_json(BlueprintKind kind, const std::vector<VersionOffer>& versions) {
  const Fixed f = fixed(kind);
  json::Ordered o = json::Ordered::object();
  o["id"] = blueprint_id(kind);
  o["name"] = blueprint_display_name(kind);
  o["description"] = f.description;
  o["icon"] = f.icon;
  o["docRoot"] = "public";
  o["phpMin"] = f.php_min;
  o["phpMax"] = nullptr;
  json::Ordered dbs = json::Ordered::array();
  for (ServiceKind k : blueprint_databases(kind)) dbs.push_back(records::service_kind_name(k));
  o["databases"] = std::move(dbs);
  o["extensions"] = json::from_list(blueprint_extensions(kind));
  json::Ordered offers = json::Ordered::array();
  for (const VersionOffer& v : versions) {
    json::Ordered offer = json::Ordered::object();
    offer["value"] = v.value;
    offer["label"] = v.label;
    offers.push_back(std::move(offer));
  }
  o["versions"] = std::move(offers);
  o["needsAdmin"] = f.needs_admin;
  return o;
}

Result<BlueprintInput> read_blueprint_input(const json::Value& v) {
  BlueprintInput in;
  Status st = json::read_struct(
      v, "BlueprintInput",
      {json::required("blueprint", in.blueprint, json::read_string),
       json::required("name", in.name, json::read_string),
       json::optional("path", in.path, json::read_string),
       json::required("version", in.version, json::read_string),
       json::required("phpCatalogId", in.php_catalog_id, json::read_string),
       json::required("webCatalogId", in.web_catalog_id, json::read_string),
       json::required("dbCatalogId", in.db_catalog_id, json::read_string),
       json::optional("siteTitle", in.site_title, json::read_string),
       json::optional("adminUser", in.admin_user, json::read_string),
       json::optional("adminEmail", in.admin_email, json::read_string),
       json::optional("adminPassword", in.admin_password, json::read_string)});
  if (!st) return fail(std::move(st.error()));
  return in;
}

std::vector<uint64_t> parse_version_parts(std::string_view text) {
  text = util::trim(text);
  std::vector<uint64_t> parts;
  size_t pieces = 0;
  size_t i = 0;
  while (i < text.size() && pieces < 3) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, n);
    if (ec == std::errc() && end == text.data() + j) parts.push_back(n);
    ++pieces;
    i = j;
  }
  return parts;
}

}  // namespace quarvo::blueprints
