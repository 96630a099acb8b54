#pragma once
// Folders already on disk registered as packages (packages_add_local): the folder is checked,
// its executable found (in place, else by name within two levels), its version given or probed,
// and a user entry of source "local" recorded with an installed row pointing at the folder
// itself. Nothing is copied; uninstalling never deletes the user's folder.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "packages/entries.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// The `input` argument of packages_add_local. Blank texts count as not given.
struct AddLocalPackageInput {
  ServiceKind kind = ServiceKind::Custom;
  std::string dir;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> bin_path;
};

// Reads the argument: `kind` and `dir` required, `name`, `version`, `binPath` text or null.
Result<AddLocalPackageInput> read_add_local_package_input(const json::Value& v);

// The version in a phpMyAdmin folder: the rest of the name of its first entry whose name begins
// with "RELEASE-DATE-" and goes on after it; none otherwise.
std::optional<std::string> version_from_release_date_file(const std::filesystem::path& folder);

// The arguments that the program of a kind answers with its version, each list tried in turn:
// nginx prints its version for "-v" (on standard error) and refuses "--version", Apache's httpd
// takes "-v", Caddy and Mailpit have a "version" command, the others "--version". A custom
// program gets "-v" when it is named httpd, else "--version".
std::vector<std::vector<std::string>> version_arguments(ServiceKind kind, const std::filesystem::path& executable);

// The first "\d+\.\d+(?:\.\d+)?" (any script's digits) in the program's standard output, then
// its standard error, when run with the kind's version arguments, the next list tried while none
// gave a version; "unknown" when none does: the program can't be started, prints no version, or
// the time limit (for all the tries together) passes, the program then being killed. Blocking.
std::string probe_package_version(ServiceKind kind, const std::filesystem::path& executable,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same, given up at once (the program killed) when `stop` is stopped.
std::string probe_package_version(ServiceKind kind, const std::filesystem::path& executable,
                                  std::chrono::milliseconds limit, std::stop_token stop);
// The same text search alone.
std::string version_in_output(std::string_view out, std::string_view err);

// Registers the folder; the new entry, or the one that stands for its program already: the same
// folder's, another installed entry's whose main file is the same file, or the system's build of
// that program (installed then, if it isn't). A custom package is matched by its folder only.
runtime::Task<Result<CatalogEntry>> add_local_package(AddLocalPackageInput input);
// The command: add_local_package, then the Mailpit follow-up; the entry's compact JSON.
runtime::Task<Result<std::string>> packages_add_local(AddLocalPackageInput input);

}  // namespace quarvo::packages
