#include "packages/local.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "json/read.hpp"
#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "packages/custom.hpp"
#include "packages/exec_search.hpp"
#include "packages/installer.hpp"
#include "packages/mailpit_hooks.hpp"
#include "packages/package_files.hpp"
#include "packages/removal.hpp"
#include "packages/system.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "util/regex.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSearchDepth = 2;

std::optional<uint16_t> local_default_port(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Mysql: return 3306;
    case ServiceKind::Postgres: return 5432;
    case ServiceKind::Redis: return 6379;
    case ServiceKind::Mongodb: return 27017;
    case ServiceKind::Caddy: return 2019;
    default: return std::nullopt;
  }
}

bool local_is_server(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Mysql:
    case ServiceKind::Postgres:
    case ServiceKind::Redis:
    case ServiceKind::Mongodb:
    case ServiceKind::Caddy:
    case ServiceKind::Nginx:
    case ServiceKind::Apache:
    case ServiceKind::Mailpit: return true;
    default: return false;
  }
}

std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

// Names of a path for comparison: no empty or "." parts.
std::vector<std::string> names_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(std::string(text))) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// An absolute path on either platform's rules: a root here, or a drive with a root, or a share.
bool is_absolute_text(std::string_view text) {
  if (text.starts_with('/') || text.starts_with('\\')) return true;
  return text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

// Whether an installed row's folder is the folder typed now: the same names, or the same text
// but for ASCII case when both name one folder on disk (case only matters where the file system
// says so).
bool same_folder(const std::string& row_dir, const std::string& folder) {
  if (names_of(row_dir) == names_of(folder)) return true;
  if (!util::ascii_iequals(row_dir, folder)) return false;
  std::error_code ec;
  return fs::equivalent(row_dir, folder, ec) && !ec;
}

// The entry already standing for the program of a kind, when one does: an installed entry whose
// main file is this same file (through links too), or a build of the system's whose program it
// is. A folder that holds the system's own program, or one registered already under another
// path, so stays one row.
std::optional<CatalogEntry> entry_of_program(ServiceKind kind, const fs::path& executable) {
  for (auto& entry : list_catalog()) {
    if (entry.kind != kind) continue;
    std::optional<fs::path> program = package_bin_path(entry.id);
    if (!program && entry.source == kSystemSource) {
      if (auto build = system_build_of(entry)) program = build->program;
    }
    std::error_code ec;
    if (program && fs::equivalent(*program, executable, ec) && !ec) return std::move(entry);
  }
  return std::nullopt;
}

}  // namespace

Result<AddLocalPackageInput> read_add_local_package_input(const json::Value& v) {
  AddLocalPackageInput in;
  auto read_kind = [](const json::Value& value) { return kind_from_json_value(value); };
  auto r = json::read_struct(v, "AddLocalPackageInput",
                             {
                                 json::required("kind", in.kind, read_kind),
                                 json::required("dir", in.dir, json::read_string),
                                 json::optional("name", in.name, json::read_string),
                                 json::optional("version", in.version, json::read_string),
                                 json::optional("binPath", in.bin_path, json::read_string),
                             });
  if (!r) return fail(r.error());
  return in;
}

std::optional<std::string> version_from_release_date_file(const fs::path& folder) {
  constexpr std::string_view kPrefix = "RELEASE-DATE-";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = util::lossy_utf8(it->path().filename().string());
    if (name.size() > kPrefix.size() && name.starts_with(kPrefix)) return name.substr(kPrefix.size());
  }
  return std::nullopt;
}

std::string version_in_output(std::string_view out, std::string_view err) {
  static const util::Regex kVersion = util::Regex::fixed(R"(\d+\.\d+(?:\.\d+)?)");
  const std::string text = util::lossy_utf8(out) + "\n" + util::lossy_utf8(err);
  if (auto m = kVersion.find(text)) return std::string(m->whole());
  return "unknown";
}

std::vector<std::vector<std::string>> version_arguments(ServiceKind kind, const fs::path& executable) {
  switch (kind) {
    case ServiceKind::Nginx:
    case ServiceKind::Apache: return {{"-v"}};
    case ServiceKind::Caddy:
    case ServiceKind::Mailpit: return {{"version"}, {"--version"}};
    case ServiceKind::Custom: {
      const std::string stem = util::lossy_utf8(executable.stem().string());
      return {{util::ascii_iequals(stem, "httpd") ? "-v" : "--version"}};
    }
    default: return {{"--version"}};
  }
}

std::string probe_package_version(ServiceKind kind, const fs::path& executable, std::chrono::milliseconds limit) {
  return probe_package_version(kind, executable, limit, std::stop_token());
}

std::string probe_package_version(ServiceKind kind, const fs::path& executable, std::chrono::milliseconds limit,
                                  std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& args : version_arguments(kind, executable)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    platform::Command command;
    command.program = executable;
    command.args = std::move(args);
    auto run = platform::run_captured(command, left, platform::kUnboundedOutput, stop);
    if (!run || !run->finished) continue;
    if (std::string version = version_in_output(run->out, run->err); version != "unknown") return version;
  }
  return "unknown";
}

runtime::Task<Result<CatalogEntry>> add_local_package(AddLocalPackageInput input) {
  const std::string folder(util::trim(input.dir));
  // Both texts reach the file system; one with a NUL would name another place than it shows.
  const std::string typed_bin = input.bin_path.value_or("");
  auto folder_named = platform::path_from_text(folder);
  if (!folder_named) co_return fail(std::move(folder_named.error()));
  auto bin_named = platform::path_from_text(typed_bin);
  if (!bin_named) co_return fail(std::move(bin_named.error()));
  {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) co_return fail(fmt::format("Folder not found: {}", folder));
  }

  std::vector<std::string> candidates;
  const auto typed = given(input.bin_path);
  if (typed) {
    std::string rest = *typed;
    if (is_absolute_text(rest)) {
      const auto folder_names = names_of(folder);
      const auto bin_names = names_of(rest);
      if (bin_names.size() < folder_names.size() ||
          !std::equal(folder_names.begin(), folder_names.end(), bin_names.begin())) {
        co_return fail(fmt::format("{} isn't inside {}.", *typed, folder));
      }
      rest.clear();
      for (size_t i = folder_names.size(); i < bin_names.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += bin_names[i];
      }
    }
    auto normalized = normalize_bin_path(rest);
    if (!normalized) co_return fail(std::move(normalized.error()));
    candidates.push_back(std::move(*normalized));
  } else {
    for (const auto name : default_bin_names(input.kind)) candidates.emplace_back(name);
    if (candidates.empty()) co_return fail(std::string("Pick the executable for a custom package."));
  }

  // In place first (with this platform's file name), then by file name within two levels.
  std::optional<std::string> bin_path;
  for (const auto& c : candidates) {
    if (is_file(fs::path(folder) / platform::executable_file_name(c))) {
      bin_path = c;
      break;
    }
  }
  if (!bin_path) {
    for (const auto& c : candidates) {
      const auto found = find_executable(folder, platform::executable_file_name(bin_file_name(c)), kSearchDepth);
      if (!found) continue;
      bin_path = relative_path_string(*found, folder);
      if (bin_path) break;
    }
  }
  if (!bin_path) {
    co_return fail(fmt::format("Couldn't find {} in {}.",
                               platform::executable_file_name(bin_file_name(candidates.front())), folder));
  }

  for (const auto& row : load_installed()) {
    if (!same_folder(row.dir, folder)) continue;
    auto known = find_catalog_entry(row.catalog_id);
    if (known && known->source == "local" && known->kind == input.kind) co_return std::move(*known);
  }

  const fs::path executable = fs::path(folder) / platform::executable_file_name(*bin_path);
  // A custom entry is named by the user: the same program may be registered under two names.
  if (input.kind != ServiceKind::Custom) {
    auto look = [kind = input.kind, executable] { return entry_of_program(kind, executable); };
    std::optional<CatalogEntry> known = co_await runtime::run_blocking(std::move(look));
    if (known) {
      if (!find_installed(known->id)) {
        Result<InstalledPackage> row = co_await install_or_join(known->id);
        if (!row) co_return fail(std::move(row.error()));
      }
      co_return std::move(*known);
    }
  }
  std::string version;
  const auto typed_version = given(input.version);
  if (typed_version) {
    version = *typed_version;
  } else if (input.kind == ServiceKind::Phpmyadmin) {
    version = version_from_release_date_file(executable.parent_path()).value_or("unknown");
  } else {
    auto probe = [kind = input.kind, executable]() { return probe_package_version(kind, executable); };
    version = co_await runtime::run_blocking(std::move(probe));
  }

  const std::string name = package_name_or_default(input.kind, input.name);
  CatalogEntry entry = new_package_entry(input.kind, name, version, "local");
  entry.description = fmt::format("{} {} (local folder)", name, version);
  entry.bin_path = *bin_path;
  entry.default_port = local_default_port(input.kind);
  entry.is_server = local_is_server(input.kind);
  auto added = change_custom_catalog([&entry](std::vector<CatalogEntry>& list) -> Result<ListChange> {
    entry.id = register_local_package(entry, list);
    list.push_back(entry);
    return ListChange::Save;
  });
  if (!added) co_return fail(std::move(added.error()));

  InstalledPackage row{entry.id, entry.version, folder, util::now_rfc3339()};
  auto recorded = change_installed([&row](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
    std::erase_if(rows, [&](const InstalledPackage& r) { return r.catalog_id == row.catalog_id; });
    rows.push_back(row);
    return ListChange::Save;
  });
  if (!recorded) {
    (void)remove_custom_package(entry.id);
    co_return fail(std::move(recorded.error()));
  }
  co_return entry;
}

runtime::Task<Result<std::string>> packages_add_local(AddLocalPackageInput input) {
  auto entry = co_await add_local_package(std::move(input));
  if (!entry) co_return fail(std::move(entry.error()));
  mailpit_follow_ups().restart_mailpit_if_added(entry->id);
  co_return package_record_json(*entry);
}

}  // namespace quarvo::packages
