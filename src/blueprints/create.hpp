#pragma once
// blueprints_create: checks a set-up request in a fixed order (the first failure is the answer),
// resolves the defaults (project folder, admin account, database name and passwords), plans the
// nine steps, registers the run, announces it and starts its driver. It creates no environment
// and writes no file; everything that changes the machine happens in the steps.
//
// A new run's slug (and so its default folder and database name) is made unique against the
// environments and against the runs still under way, which have no environment yet: two requests
// for one name never share a folder or a database. Creations are taken one at a time for that.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprints/definitions.hpp"
#include "blueprints/runs.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

// True when the folder can't be listed (missing, say), or holds nothing but ".quarvo" (whatever
// it holds) and a "public" that is empty or not a listable folder.
bool project_folder_is_empty(const std::filesystem::path& folder);

// The database name made of a slug: lower-cased ASCII letters and digits kept, anything else "_",
// "db_" in front unless it begins with a letter, at most 32 characters, no "_" at the end.
std::string database_name(std::string_view slug);

// A password of `length` characters drawn uniformly from A-Z, a-z, 0-9 with the operating
// system's random source.
std::string random_password(size_t length);

// The text trimmed; none when absent or nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

// Checks and resolves the request; the run as registered (every step pending) with its plan, or
// the first failing check's sentence. Registers nothing.
struct PlannedRun {
  BlueprintRun run;
  BlueprintPlan plan;
};
Result<PlannedRun> plan_blueprint_run(const BlueprintInput& input);

// The command: plan, register, emit, start the driver; the run's JSON as planned.
Result<std::string> blueprints_create(const BlueprintInput& input);

}  // namespace quarvo::blueprints
