/*
 * Turns a request for a new project into a registered, running blueprint run. plan_blueprint_run
 * checks the input step by step, stops at the first problem, and builds both the run shown to the
 * user and the plan with the resolved packages, folder and database account. blueprints_create
 * calls it under a lock, registers the result, then announces the run, starts its driver and
 * returns it as JSON. The lock matters because slugs are chosen by looking at the stored
 * environments together with the plans under way.
 */
#include "blueprints/create.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "packages/catalog.hpp"
#include "platform/random.hpp"
#include "records/env_file.hpp"
#include "store/scaffold.hpp"
#include "util/regex.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quarvo::blueprints {
namespace fs = std::filesystem;
using records::ServiceKind;

namespace {

// Creations one at a time, so that a slug checked against the runs under way is registered before
// the next creation looks.
std::mutex CREATION_LOCK;

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  // The run 0x2000 to 0x200A is handled in the default branch. The zero-width space 0x200B lies
  // just past it and doesn't count.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Expects the bytes of a single UTF-8 character and joins their payload bits without validating
// them: E3 80 80 gives 0x3000. An empty or longer piece gives the replacement character U+FFFD.
char32_t decode(std::string_view ch) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(ch[i]); };
  if (ch.size() == 1) return b(0);
  if (ch.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (ch.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if (ch.size() == 4) return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return 0xFFFD;
}

bool has_space(std::string_view text) {
  for (std::string_view ch : util::split_chars(text)) {
    if (is_unicode_space(decode(ch))) return true;
  }
  return false;
}

// Works on bytes, as no byte of a multi-byte UTF-8 character falls in these ranges. A name written
// only in Cyrillic is refused, but one with a digit added passes.
bool has_ascii_alnum(std::string_view text) {
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  }
  return false;
}

std::string unknown_package(std::string_view what, std::string_view id) {
  return fmt::format("Unknown {} package \"{}\".", what, id);
}

// The slug among the environments and the runs under way.
Result<std::string> blueprint_slug(std::string_view name) {
  auto stored = records::read_envs(records::envs_path());
  if (!stored) return fail(std::move(stored.error()));
  std::vector<records::Environment> taken = std::move(*stored);
  // Runs under way may not have a stored environment yet, so each is added as a placeholder with
  // nothing but its slug. Without them two creations of the same name could get the same slug.
  for (const BlueprintPlan& plan : running_plans()) {
    records::Environment pending;
    pending.slug = plan.slug;
    taken.push_back(std::move(pending));
  }
  return store::unique_slug(name, taken);
}

// Gives the text shown for one step id; an id without a branch of its own gets "Finish". The
// download label names the actual release for "latest" only when wp_latest is known, and otherwise
// leaves the number out.
std::string step_label(std::string_view id, BlueprintKind kind, const BlueprintInput& in,
                       ServiceKind web_kind, ServiceKind db_kind, const std::optional<std::string>& wp_latest) {
  const std::string_view name = blueprint_display_name(kind);
  if (id == "packages") return "Install packages";
  if (id == "environment") return "Create environment";
  if (id == "services") return web_kind == ServiceKind::Apache ? "Start Apache and PHP" : "Start services";
  if (id == "database")
    return fmt::format("Create {} database", db_kind == ServiceKind::Postgres ? "PostgreSQL" : "MariaDB");
  if (id == "download") {
    if (kind == BlueprintKind::Wordpress && in.version == "latest") {
      if (wp_latest) return fmt::format("Download {} {}", name, *wp_latest);
      return fmt::format("Download {}", name);
    }
    return fmt::format("Download {} {}", name, in.version);
  }
  if (id == "configure") return fmt::format("Configure {}", name);
  if (id == "install") return kind == BlueprintKind::Laravel ? std::string("Run migrations") : fmt::format("Install {}", name);
  if (id == "webserver") return "Check the site";
  return "Finish";
}

}  // namespace

bool project_folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that doesn't exist yet can't be listed and counts as empty, which is the usual case
  // for a new project.
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = util::path_text(it->path().filename());
    // The .quarvo entry is passed over and an empty public folder is tolerated, so a folder
    // holding just these two can still be used.
    if (name == ".quarvo") continue;
    if (name == "public") {
      std::error_code inner;
      fs::directory_iterator pub(it->path(), inner);
      if (inner || pub == fs::directory_iterator()) continue;
      return false;
    }
    return false;
  }
  return true;
}

// Maps a slug to lower-case letters, digits and underscores: "my-site" becomes "my_site". A
// multi-byte character becomes a single underscore, because the loop goes by characters and not by
// bytes.
std::string database_name(std::string_view slug) {
  std::string out;
  for (std::string_view ch : util::split_chars(slug)) {
    const char c = ch[0];
    if (ch.size() == 1 && c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if (ch.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) out += c;
    else out += '_';
  }
  // Makes the name start with a letter, so "2024-shop" gives "db_2024_shop". An empty slug becomes
  // "db_" here and "db" once the trailing underscores are gone.
  if (out.empty() || out[0] < 'a' || out[0] > 'z') out = "db_" + out;
  // The plan uses this name for the database user too, and MySQL user names hold at most 32
  // characters. The text is plain ASCII by now, so the cut can't split a character. Underscores
  // are stripped afterwards because the cut may expose one at the end.
  if (out.size() > 32) out.resize(32);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Draws 64 random bytes at a time until enough are accepted. Were the bytes 248 to 255 kept, they
// would map to indexes 0 to 7 and make the letters A to H more likely than the rest.
std::string random_password(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    std::array<uint8_t, 64> buffer{};
    platform::random_bytes(buffer);
    for (uint8_t b : buffer) {
      if (b > 247) continue;  // 248 = 4 x 62: the draw stays uniform
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

// Makes a missing value and one of nothing but white space the same, so callers can supply their
// default with a single value_or.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Registers nothing itself; a failure leaves no trace. The slug it picks stays free only while no
// other creation registers one, so the caller must hold CREATION_LOCK from this call until the run
// is appended.
Result<PlannedRun> plan_blueprint_run(const BlueprintInput& input) {
  // 1. Blueprint.
  const std::optional<BlueprintKind> kind_opt = blueprint_from_id(input.blueprint);
  if (!kind_opt) return fail(fmt::format("Unknown blueprint \"{}\".", input.blueprint));
  const BlueprintKind kind = *kind_opt;
  const std::string_view display = blueprint_display_name(kind);

  // 2. Name.
  const std::string name(util::trim(input.name));
  if (!has_ascii_alnum(name)) return fail(std::string("Enter a name with at least one letter or digit."));

  // 3. Version.
  const std::string version(util::trim(input.version));
  bool version_ok = false;
  if (kind == BlueprintKind::Wordpress) {
    // Anchored at both ends: "6.5" and "6.5.2" match, while "6" and "6.5-beta" don't. Being
    // static, the pattern is compiled once.
    static const util::Regex kWordpressVersion = util::Regex::fixed("^[0-9]+\\.[0-9]+(\\.[0-9]+)?$");
    version_ok = version == "latest" || kWordpressVersion.matches(version);
  } else {
    for (const VersionOffer& offer : blueprint_versions(kind)) version_ok = version_ok || offer.value == version;
  }
  if (!version_ok) return fail(fmt::format("Unknown {} version \"{}\".", display, version));

  // 4. PHP package.
  const auto php = packages::find_catalog_entry(util::trim(input.php_catalog_id));
  if (!php) return fail(unknown_package("PHP", input.php_catalog_id));
  if (php->kind != ServiceKind::Php) return fail(fmt::format("{} isn't a PHP package.", php->id));

  // 5. Web server package.
  const auto web = packages::find_catalog_entry(util::trim(input.web_catalog_id));
  if (!web) return fail(unknown_package("web server", input.web_catalog_id));
  if (web->kind != ServiceKind::Nginx && web->kind != ServiceKind::Apache)
    return fail(fmt::format("{} isn't an Nginx or Apache package.", web->id));

  // 6. Database package.
  const auto db = packages::find_catalog_entry(util::trim(input.db_catalog_id));
  if (!db) return fail(unknown_package("database", input.db_catalog_id));
  bool db_ok = false;
  for (ServiceKind k : blueprint_databases(kind)) db_ok = db_ok || k == db->kind;
  if (!db_ok) {
    return fail(fmt::format("{} needs {}; {} isn't one.", display,
                            kind == BlueprintKind::Wordpress ? "MariaDB/MySQL" : "MariaDB/MySQL or PostgreSQL",
                            db->id));
  }

  // 7. PHP version.
  const std::string_view minimum = kind == BlueprintKind::Wordpress ? "7.4"
                                   : kind == BlueprintKind::Laravel ? "8.2"
                                   : version == "10.x"              ? "8.1"
                                                                    : "8.3";
  // Compared as numbers and not as text, so 8.10 is newer than 8.9. For a minimum of 8.2, PHP 8.1
  // has an equal first part and a smaller second one and is refused. A catalog version with fewer
  // than two parts isn't compared.
  const std::vector<uint64_t> have = parse_version_parts(php->version);
  if (have.size() >= 2) {
    const std::vector<uint64_t> need = parse_version_parts(minimum);
    if (have[0] < need[0] || (have[0] == need[0] && have[1] < need[1])) {
      return fail(fmt::format("{} {} needs PHP {} or newer; {} is PHP {}.", display, version, minimum, php->id,
                              php->version));
    }
  }

  // 8-10. Slug and project folder.
  const auto slug_taken = blueprint_slug(name);
  if (!slug_taken) return fail(slug_taken.error());
  const std::string slug = *slug_taken;
  const std::optional<std::string> given_path = trimmed_or_none(input.path);
  // The default folder is named after the slug, so the slug has to be settled first. A folder
  // given by the user goes through the same emptiness check.
  const fs::path folder = given_path ? fs::path(*given_path) : store::projects_dir() / slug;
  if (!project_folder_is_empty(folder)) {
    return fail(fmt::format("{} isn't empty. Pick an empty folder for the new {} project.", util::path_text(folder),
                            display));
  }

  // 11. Normalised input.
  BlueprintInput normal = input;
  normal.name = name;
  normal.version = version;
  // Laravel runs carry no site title or admin account, so values sent along for them are dropped
  // and not checked.
  if (kind == BlueprintKind::Laravel) {
    normal.site_title.reset();
    normal.admin_user.reset();
    normal.admin_email.reset();
    normal.admin_password.reset();
  } else {
    normal.site_title = trimmed_or_none(input.site_title).value_or(name);
    normal.admin_user = trimmed_or_none(input.admin_user).value_or("admin");
    if (has_space(*normal.admin_user) || normal.admin_user->find_first_of("\"'") != std::string::npos)
      return fail(std::string("The admin user name can't contain spaces or quotes."));
    // The default is built from the slug, so "my-shop" gives admin@my-shop.localhost. The check
    // below is deliberately coarse: an @ somewhere and no white space.
    normal.admin_email = trimmed_or_none(input.admin_email).value_or(fmt::format("admin@{}.localhost", slug));
    if (normal.admin_email->find('@') == std::string::npos || has_space(*normal.admin_email))
      return fail(fmt::format("\"{}\" isn't a valid email address.", *normal.admin_email));
    // Unlike the other fields the password isn't trimmed, since spaces at its ends may be meant.
    // Only a missing or empty one is replaced by a generated password.
    normal.admin_password = input.admin_password && !input.admin_password->empty() ? *input.admin_password
                                                                                     : random_password(20);
    // The installers read it as one line of their standard input (never from their arguments,
    // which every local user can read in the process table).
    if (normal.admin_password->find_first_of("\r\n") != std::string::npos)
      return fail(std::string("The admin password can't contain a line break."));
  }

  // 12-14. Database account, steps, run and plan.
  PlannedRun planned;
  BlueprintPlan& plan = planned.plan;
  plan.input = std::move(normal);
  plan.slug = slug;
  plan.project_path = folder;
  plan.db_name = database_name(slug);
  plan.db_user = plan.db_name;
  plan.db_password = random_password(24);
  plan.blueprint = kind;
  plan.db_kind = db->kind;
  plan.web_kind = web->kind;

  // Looked up once, before the loop, so that the labels of a run rest on the same answer.
  const std::optional<std::string> wp_latest = wp_latest_version();
  BlueprintRun& run = planned.run;
  run.id = platform::new_uuid_v4();
  run.blueprint = std::string(blueprint_id(kind));
  run.name = name;
  run.status = "running";
  // The run lists its steps in the order of kStepIds, each starting as pending with its label
  // fixed now.
  for (std::string_view id : kStepIds) {
    run.steps.push_back(BlueprintStep{std::string(id), step_label(id, kind, plan.input, web->kind, db->kind, wp_latest),
                                      "pending", std::nullopt});
  }
  run.started_at = util::now_rfc3339();
  return planned;
}

Result<std::string> blueprints_create(const BlueprintInput& input) {
  BlueprintRun run;
  {
    std::lock_guard creation(CREATION_LOCK);
    auto planned = plan_blueprint_run(input);
    if (!planned) return fail(std::move(planned.error()));
    // The registry takes over the planned run by move, so a copy is kept for the event, the driver
    // and the reply.
    run = planned->run;
    append_blueprint_run(std::move(planned->run), std::move(planned->plan));
  }
  // These calls come after the lock is released, so they don't hold up other creations. The driver
  // is given just the id, which is why the run and its plan have to be registered first. The
  // returned JSON shows the run as it was planned, with its steps pending.
  emit_blueprint_run(run);
  start_run_driver(run.id);
  return blueprint_run_json(run);
}

}  // namespace quarvo::blueprints
