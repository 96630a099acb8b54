#pragma once
// The three blueprints (WordPress, Laravel, Drupal): their fixed definitions, the set-up request a
// run is made from, and the numeric reading of version texts that creation and the version
// offers share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

enum class BlueprintKind : uint8_t { Wordpress, Laravel, Drupal };

inline constexpr BlueprintKind kAllBlueprints[] = {BlueprintKind::Wordpress, BlueprintKind::Laravel,
                                                   BlueprintKind::Drupal};

// "wordpress", "laravel", "drupal".
std::string_view blueprint_id(BlueprintKind kind);
// "WordPress", "Laravel", "Drupal".
std::string_view blueprint_display_name(BlueprintKind kind);
// The kind whose id equals the text exactly (case matters, nothing trimmed).
std::optional<BlueprintKind> blueprint_from_id(std::string_view id);

struct VersionOffer {
  std::string value;
  std::string label;
  bool operator==(const VersionOffer&) const = default;
};

// A kind's fixed offers: WordPress the single "latest"/"Latest" (the fallback when the version
// service can't be asked), Laravel 12.x and 11.x, Drupal 11.x and 10.x.
std::vector<VersionOffer> blueprint_versions(BlueprintKind kind);

// The database kinds a blueprint accepts: WordPress mysql; Laravel and Drupal mysql, postgres.
std::vector<records::ServiceKind> blueprint_databases(BlueprintKind kind);
// The PHP extensions the framework relies on, in their fixed order.
std::vector<std::string> blueprint_extensions(BlueprintKind kind);

// One definition as blueprints_list answers it, with the given version offers (keys in their
// fixed order: id, name, description, icon, docRoot, phpMin, phpMax, databases, extensions,
// versions, needsAdmin).
json::Ordered blueprint_def_json(BlueprintKind kind, const std::vector<VersionOffer>& versions);

// The set-up request, the `input` of blueprints_create.
struct BlueprintInput {
  std::string blueprint;
  std::string name;
  std::optional<std::string> path;
  std::string version;
  std::string php_catalog_id;
  std::string web_catalog_id;
  std::string db_catalog_id;
  std::optional<std::string> site_title;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_email;
  std::optional<std::string> admin_password;
  bool operator==(const BlueprintInput&) const = default;
};

// Reads the request strictly: the seven required keys must be texts (null refused), the four
// optional ones texts or null or absent; unknown keys are ignored.
Result<BlueprintInput> read_blueprint_input(const json::Value& v);

// The numeric parts of a version text: after trimming, the first three runs of ASCII digits, each
// read as an unsigned 64-bit number; a run too long for that is dropped but still counts among
// the three. "8.3.14" gives 8, 3, 14; "10.x" gives 10; "latest" nothing.
std::vector<uint64_t> parse_version_parts(std::string_view text);

}  // namespace quarvo::blueprints
