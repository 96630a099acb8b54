#pragma once
// environments.json in the data root: the only home of the environments. Readers load it afresh
// at every use and take no lock; writers hold ENV_STORE_LOCK around load-change-save and replace
// the whole file.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::records {

// Held by every writer of environments.json from loading the list again to saving it; never held
// across an asynchronous wait. Readers don't take it.
extern std::mutex ENV_STORE_LOCK;

// environments.json in the data root ("environments.json" in the working folder while the data
// root is unset).
std::filesystem::path envs_path();

// A service's data folder: "data" in the data root, then the environment id, then the service
// id. Only builds the path; callers that delete it check the ids first.
std::filesystem::path service_data_dir(const std::string& env_id, const std::string& service_id);

// A service's own folder for temporary files, beside its data folder: the service id with ".tmp"
// (ids hold no dot, so it names no other service's folder). Servers whose data folder must hold
// nothing of ours (a database's) keep their temporary files here rather than in the shared one.
std::filesystem::path service_temp_dir(const std::string& env_id, const std::string& service_id);

// The one folder where a database server reads and writes files for SQL (LOAD DATA INFILE,
// SELECT ... INTO OUTFILE), beside its data folder: the service id with ".files".
std::filesystem::path service_files_dir(const std::string& env_id, const std::string& service_id);

// Where a database's data folder is initialised before it is renamed into place, beside it: the
// service id with ".initialising".
std::filesystem::path service_init_dir(const std::string& env_id, const std::string& service_id);

// The list in file order, or none when the file is missing or can't be read or parsed. Reports
// nothing; every reader takes none as the empty list.
std::optional<std::vector<Environment>> load_envs(const std::filesystem::path& path);

// The list in the bytes of an environments file, as load_envs reads them (for a reader that has
// read the file itself); none when they don't parse.
std::optional<std::vector<Environment>> parse_envs_text(std::string_view text);

// For writers, under ENV_STORE_LOCK: the list to change. A missing file is the empty list; a file
// that exists but can't be read refuses the change, so that a damaged file is never replaced by a
// list built on nothing.
Result<std::vector<Environment>> load_envs_for_change(const std::filesystem::path& path);

// For a change that makes files before it records anything, under ENV_STORE_LOCK: the list as
// load_envs_for_change gives it, once the file's folder exists and has taken (and given back)
// the temporary file a save writes. A change bound to fail is thus refused before it has made
// anything, with the sentence the save would have given.
Result<std::vector<Environment>> load_envs_for_new_record(const std::filesystem::path& path);

// The first environment with exactly this id, read afresh.
std::optional<Environment> find_env(const std::string& id);

// The compact answer form of one environment (plain passwords).
std::string env_record_serialize(const Environment& env);

// An independent copy of the environment, for the answer of a command that changed it.
Environment clone_env(const Environment& env);

// Writes the list in the file form: parent folder created, a temporary file beside the target
// (the target followed by ".<pid>.tmp"), then renamed over it. Errors are the operating system's
// text of the failing step.
Status write_envs_json(const std::filesystem::path& path, const std::vector<Environment>& envs);

// Called after every successful save with the list as saved; the application installs here what
// follows every save (phpMyAdmin's configuration refresh, the HTTPS certificate cache's pruning).
using EnvsSavedHook = void (*)(const std::vector<Environment>& saved);
void set_envs_saved_hook(EnvsSavedHook hook);

// Writes the list to envs_path(); on success emits ev:envsChanged (payload null) and runs the
// saved hook. The caller holds ENV_STORE_LOCK.
Status save_envs(const std::vector<Environment>& envs);

// The bodies of the two environment commands that only read.
std::string envs_list();
std::string envs_get(const std::string& env_id);

}  // namespace quarvo::records
