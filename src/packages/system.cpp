#include "packages/system.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "packages/catalog.hpp"
#include "packages/local.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdSuffix = "-system";

std::mutex& SYSTEM_BUILDS_LOCK = *new std::mutex();
std::optional<std::vector<platform::SystemBuild>>& SYSTEM_BUILDS_OVERRIDE =
    *new std::optional<std::vector<platform::SystemBuild>>();

// Stopped when the program quits: every question then ends at once, its program killed, and no
// other is asked, so that a quit never waits for a program's answer.
std::stop_source& QUESTIONS = *new std::stop_source();

std::vector<platform::SystemBuild> builds() {
  {
    std::lock_guard lock(SYSTEM_BUILDS_LOCK);
    if (SYSTEM_BUILDS_OVERRIDE) return *SYSTEM_BUILDS_OVERRIDE;
  }
  platform::SystemSearch where;
  where.path_text = platform::path_variable();
  where.stop = QUESTIONS.get_token();
  return platform::find_system_builds(where);
}

// The version a build's program reports, asked again only when the program's file changes (a
// system update replaces it), so that the catalogue's queries cost a look at the file.
struct KnownVersion {
  fs::path real;
  fs::file_time_type written;
  uintmax_t size = 0;
  std::string version;
  std::chrono::steady_clock::time_point asked{};
};

// How long a program that gave no version (it was slow on a busy machine, or failed) goes
// unasked: the queries of that while don't each wait for it again, and a later one asks anew.
std::atomic<int64_t> RETRY_UNKNOWN_MS{30'000};
std::mutex& VERSIONS_LOCK = *new std::mutex();
std::map<std::string, KnownVersion>& VERSIONS = *new std::map<std::string, KnownVersion>();

// The program's file as it is now; nothing when it can't be looked at.
std::optional<KnownVersion> file_of(const fs::path& program) {
  std::error_code ec;
  KnownVersion known;
  known.real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  known.written = fs::last_write_time(known.real, ec);
  known.size = ec ? 0 : fs::file_size(known.real, ec);
  return known;
}

std::optional<std::string> known_version(const fs::path& program, const KnownVersion& now) {
  std::lock_guard lock(VERSIONS_LOCK);
  auto it = VERSIONS.find(program.string());
  if (it == VERSIONS.end() || it->second.real != now.real || it->second.written != now.written ||
      it->second.size != now.size) {
    return std::nullopt;
  }
  if (it->second.version == "unknown" && std::chrono::steady_clock::now() - it->second.asked >= std::chrono::milliseconds(RETRY_UNKNOWN_MS.load())) {
    return std::nullopt;
  }
  return it->second.version;
}

// Long enough for a program that starts slowly on a busy machine, short enough to get past one
// that hangs.
constexpr auto kVersionLimit = std::chrono::seconds(15);

// What the program says of its version. PHP is asked without its php.ini (-n): with the system's
// configuration it loads every extension first, which takes seconds on a busy machine.
std::string program_version(records::ServiceKind kind, const fs::path& program) {
  const auto stop = QUESTIONS.get_token();
  if (kind != records::ServiceKind::Php) return probe_package_version(kind, program, kVersionLimit, stop);
  platform::Command command;
  command.program = program;
  command.args = {"-n", "--version"};
  const auto run = platform::run_captured(command, kVersionLimit, 64 * 1024, stop);
  if (!run || !run->finished) return "unknown";
  return version_in_output(run->out, run->err);
}

// Asks the program and keeps what it said; "unknown" only for a while (RETRY_UNKNOWN_MS).
std::string asked_version(records::ServiceKind kind, const fs::path& program, KnownVersion now) {
  now.asked = std::chrono::steady_clock::now();
  std::string version = program_version(kind, program);
  now.version = version;
  std::lock_guard lock(VERSIONS_LOCK);
  VERSIONS[program.string()] = std::move(now);
  return version;
}

// The versions of the builds' programs: what was kept for an unchanged file, the rest asked all
// at once (each question waits on its program, not on the others).
std::vector<std::string> reported_versions(const std::vector<platform::SystemBuild>& found) {
  std::vector<std::string> versions(found.size(), "unknown");
  std::vector<std::jthread> askers;
  for (size_t i = 0; i < found.size(); ++i) {
    const auto kind = records::service_kind_variant(found[i].kind);
    const auto now = file_of(found[i].program);
    if (!kind || !now) continue;
    if (auto known = known_version(found[i].program, *now)) {
      versions[i] = std::move(*known);
      continue;
    }
    askers.emplace_back([&versions, i, kind = *kind, program = found[i].program, now = *now] {
      versions[i] = asked_version(kind, program, now);
    });
  }
  askers.clear();  // joins them
  return versions;
}

// One look at the system's programs at a time: a query that comes while another asks them waits
// for those answers, which it then finds kept, rather than asking the same programs again.
std::mutex& LOOKING_LOCK = *new std::mutex();

// The entries of the builds the last look found: what the queries that never look at the system
// (a save, a tool's status) know of them. None before the first look.
std::mutex& LISTED_LOCK = *new std::mutex();
std::optional<std::vector<CatalogEntry>>& LISTED = *new std::optional<std::vector<CatalogEntry>>();

std::optional<uint16_t> default_port_of(records::ServiceKind kind) {
  switch (kind) {
    case records::ServiceKind::Mysql: return 3306;
    case records::ServiceKind::Postgres: return 5432;
    case records::ServiceKind::Redis: return 6379;
    case records::ServiceKind::Mongodb: return 27017;
    case records::ServiceKind::Caddy: return 2019;
    default: return std::nullopt;
  }
}

bool is_server_kind(records::ServiceKind kind) {
  switch (kind) {
    case records::ServiceKind::Mysql:
    case records::ServiceKind::Postgres:
    case records::ServiceKind::Redis:
    case records::ServiceKind::Mongodb:
    case records::ServiceKind::Caddy:
    case records::ServiceKind::Nginx:
    case records::ServiceKind::Apache: return true;
    default: return false;
  }
}

CatalogEntry system_entry(records::ServiceKind kind, std::string id_stem, std::string name) {
  const auto where = current_catalog_platform();
  CatalogEntry e;
  e.id = std::move(id_stem) + std::string(kIdSuffix);
  e.kind = kind;
  e.name = std::move(name);
  e.platform = where.platform;
  e.arch = where.arch;
  e.default_port = default_port_of(kind);
  e.is_server = is_server_kind(kind);
  e.source = std::string(kSystemSource);
  return e;
}

}  // namespace

std::vector<CatalogEntry> system_catalog_entries() {
  std::vector<CatalogEntry> out;
  std::vector<platform::SystemBuild> found;
  std::vector<std::string> versions;
  {
    std::lock_guard looking(LOOKING_LOCK);
    found = builds();
    versions = reported_versions(found);
  }
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& build = found[i];
    const auto kind = records::service_kind_variant(build.kind);
    if (!kind) continue;
    CatalogEntry e = system_entry(*kind, build.id_stem, build.name);
    e.version = versions[i];
    e.description = fmt::format("{} {} from {}, {}", e.name, e.version, build.from_path ? "PATH" : "the system",
                                util::path_text(build.program));
    e.bin_path = build.bin_path;
    out.push_back(std::move(e));
  }
  {
    std::lock_guard listed(LISTED_LOCK);
    LISTED = out;
  }
  for (const auto& kind : platform::system_kinds()) {
    const bool has = std::any_of(found.begin(), found.end(), [&](const auto& b) { return b.kind == kind.kind; });
    const auto parsed = records::service_kind_variant(kind.kind);
    if (has || !parsed) continue;
    CatalogEntry e = system_entry(*parsed, kind.id_stem, kind.name);
    e.description = fmt::format("Not on this system: {}", kind.how_to_get);
    out.push_back(std::move(e));
  }
  return out;
}

bool is_system_id(std::string_view catalog_id) { return catalog_id.ends_with(kIdSuffix); }

void stop_version_questions() { QUESTIONS.request_stop(); }

namespace {
// Whether the catalogue listed is this platform's own: another platform's lists none of this
// system's builds.
bool catalogue_of_this_platform() {
  const auto here = platform::catalog_platform();
  return current_catalog_platform() == CatalogPlatform{std::string(here.platform), std::string(here.arch)};
}
}  // namespace

std::optional<std::vector<CatalogEntry>> listed_system_builds() {
  if (!catalogue_of_this_platform()) return std::vector<CatalogEntry>{};
  std::lock_guard listed(LISTED_LOCK);
  return LISTED;
}

namespace {
std::optional<platform::SystemStem> stem_of(std::string_view catalog_id) {
  if (!is_system_id(catalog_id)) return std::nullopt;
  return platform::system_stem(catalog_id.substr(0, catalog_id.size() - kIdSuffix.size()));
}
}  // namespace

std::optional<ServiceKind> system_id_kind(std::string_view catalog_id) {
  const auto stem = stem_of(catalog_id);
  if (!stem) return std::nullopt;
  const auto kind = records::service_kind_variant(stem->kind);
  if (!kind) return std::nullopt;
  return *kind;
}

std::optional<CatalogEntry> installed_system_entry(const InstalledPackage& row) {
  const auto stem = stem_of(row.catalog_id);
  if (!stem || !catalogue_of_this_platform()) return std::nullopt;
  const auto kind = records::service_kind_variant(stem->kind);
  if (!kind) return std::nullopt;
  {
    std::lock_guard listed(LISTED_LOCK);
    for (const auto& e : LISTED.value_or(std::vector<CatalogEntry>{})) {
      if (e.id == row.catalog_id) return e;
    }
  }
  CatalogEntry e = system_entry(*kind, row.catalog_id.substr(0, row.catalog_id.size() - kIdSuffix.size()), stem->name);
  e.version = row.version;
  e.description = fmt::format("{} {} from the system", e.name, e.version);
  e.bin_path = stem->bin_path;
  return e;
}

namespace {

// The file a link of a package folder stands for: `file` below `folder`, each link on the way
// replaced by what it names (a folder of links points at the system's files).
fs::path linked_file(const fs::path& folder, const std::string& file) {
  fs::path at = folder;
  for (const auto& part : fs::path(file)) {
    at /= part;
    std::error_code ec;
    if (!fs::is_symlink(at, ec)) continue;
    const fs::path target = fs::read_symlink(at, ec);
    if (!ec) at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return at;
}

}  // namespace

std::optional<std::string> system_build_gone_text(std::string_view catalog_id) {
  const auto stem = stem_of(catalog_id);
  const auto kind = system_id_kind(catalog_id);
  // On another platform's catalogue a system build's id is another machine's: no program of this
  // system's answers for it.
  if (!stem || !kind || !catalogue_of_this_platform()) return std::nullopt;
  const auto row = find_installed(catalog_id);
  if (!row) return std::nullopt;
  const fs::path program = linked_file(fs::path(row->dir), stem->bin_path);
  const auto now = file_of(program);
  if (!now) {
    return fmt::format("Package {} is no longer on this system: {} is gone. Install another {} from Packages.",
                       catalog_id, util::path_text(program), stem->name);
  }
  // What the program is now: asked again, whatever was kept.
  const std::string version = asked_version(*kind, program, *now);
  for (const auto& build : builds()) {
    std::error_code ec;
    if (build.kind != stem->kind || fs::canonical(build.program, ec) != now->real || ec) continue;
    const std::string id = build.id_stem + std::string(kIdSuffix);
    if (id == catalog_id) return std::nullopt;  // still the same series: not gone
    return fmt::format("Package {}'s program {} is {} {} now, which is package {}. Install {} from Packages and switch "
                       "the service to it from its row on the Services tab.",
                       catalog_id, util::path_text(program), stem->name, version, id, id);
  }
  return fmt::format("Package {}'s program {} reports {} {} now, and Quarvo doesn't offer it any more. Switch the "
                     "service to another {} from its row on the Services tab.",
                     catalog_id, util::path_text(program), stem->name, version, stem->name);
}

bool system_build_missing(const CatalogEntry& entry) {
  return entry.source == kSystemSource && entry.bin_path.empty();
}

std::optional<platform::SystemBuild> system_build_of(const CatalogEntry& entry) {
  if (entry.source != kSystemSource || !entry.id.ends_with(kIdSuffix)) return std::nullopt;
  const std::string_view stem = std::string_view(entry.id).substr(0, entry.id.size() - kIdSuffix.size());
  for (auto& build : builds()) {
    if (build.id_stem == stem && records::service_kind_variant(build.kind) == entry.kind) return std::move(build);
  }
  return std::nullopt;
}

Status lay_out_system_package(const platform::SystemBuild& build, const fs::path& folder) {
  // The folders through the files layer: a data root moved away gets none at its old path.
  if (auto made = platform::create_dirs(folder); !made) {
    return fail(fmt::format("Cannot create {}: {}", util::path_text(folder), made.error()));
  }
  for (const auto& link : build.layout) {
    const fs::path at = folder / fs::path(link.file);
    Status linked = platform::create_dirs(at.parent_path());
    if (linked) {
      std::error_code ec;
      fs::create_symlink(link.target, at, ec);
      if (ec) linked = fail(util::os_error_text(ec));
    }
    if (!linked) {
      return fail(fmt::format("Cannot link {} to {}: {}", util::path_text(at), util::path_text(link.target),
                              linked.error()));
    }
  }
  return {};
}

namespace testing {
void set_system_builds(std::optional<std::vector<platform::SystemBuild>> builds) {
  std::lock_guard lock(SYSTEM_BUILDS_LOCK);
  SYSTEM_BUILDS_OVERRIDE = std::move(builds);
}
void set_unknown_version_retry(std::chrono::milliseconds wait) { RETRY_UNKNOWN_MS.store(wait.count()); }
}  // namespace testing

}  // namespace quarvo::packages
