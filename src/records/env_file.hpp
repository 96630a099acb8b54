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

// The password of a database service's superuser (MariaDB/MySQL's root, PostgreSQL's postgres),
// beside its data folder, for the user alone: the service id with ".password".
std::filesystem::path service_password_file(const std::string& env_id, const std::string& service_id);

// Where a database's data folder is initialised before it is renamed into place, beside it: the
// service id with ".initialising".
std::filesystem::path service_init_dir(const std::string& env_id, const std::string& service_id);

// The folder of a service's local sockets (platform/local_sockets.hpp) in the data root's socket
// folder: 16 hexadecimal digits made of the two ids (the ids may hold anything, and the path must
// stay short). None where servers listen on ports. Only builds the path; fails as
// local_socket_folder does.
Result<std::optional<std::filesystem::path>> service_socket_dir(const std::string& env_id,
                                                                const std::string& service_id);

// The same folder made for the user alone (and the socket folder with it), ready for the
// service's servers to bind their sockets in; none where servers listen on ports.
Result<std::optional<std::filesystem::path>> make_service_socket_dir(const std::string& env_id,
                                                                     const std::string& service_id);

// Removes the data root's socket folder with every service's sockets in it, once the servers have
// ended (the end of the program). Nothing while the data root is unset.
void remove_socket_folder();

// "Couldn't read environments.json: <reason>": the file is there, but can't be opened or read.
std::string envs_unreadable_text(std::string_view reason);

// The list in file order; the empty list when the file is missing or its text doesn't parse
// (readers take a damaged file as no environments; writers refuse to replace it, see
// load_envs_for_change). A file that is there but can't be read (too many open files, access
// denied, an I/O error) is an error (envs_unreadable_text), never the empty list: a reader that
// took it for one would show no environments, route none, and could save a list built on
// nothing over them.
Result<std::vector<Environment>> read_envs(const std::filesystem::path& path);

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

// The first environment with exactly this id, read afresh (none: no such environment); the
// error of read_envs.
Result<std::optional<Environment>> lookup_env(const std::string& id);
// The same, where no such environment fails with `not_found`.
Result<Environment> require_env(const std::string& id, std::string_view not_found);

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

// The bodies of the two environment commands that only read; a file that can't be read fails
// them with its reason.
Result<std::string> envs_list();
Result<std::string> envs_get(const std::string& env_id);

}  // namespace quarvo::records
