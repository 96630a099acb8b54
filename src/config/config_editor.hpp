#pragma once
// The configuration editor's commands for a PHP, Nginx or Apache service's project file: read it
// (created with its default text when missing), open it with the desktop's default program,
// reset it to the default, test a candidate with the real server, and save a candidate (tested
// first; a failed test saves only when forced). None of them restarts, reloads or stops anything;
// the save says whether the running service must be restarted to pick the change up.

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarvo::config {

// Whether a service is starting or running, asked by the save. The supervisor installs its answer
// when the program is assembled; without one, no service counts as running.
using ServiceActiveCheck = bool (*)(const std::string& service_id);
void set_service_active_check(ServiceActiveCheck check);

// Puts `content` in place of the file in one step: nothing is written when the file already holds
// exactly these bytes (false); otherwise a temporary file beside it (".{name}.quarvo-{pid}-{n}.tmp")
// is written, flushed to the disk and renamed over it (true), so a reader sees the old or the new
// file whole and concurrent saves each win or lose whole. A temporary file is never left behind.
// "Invalid config path", "Cannot create {folder}: {error}", "Cannot write {temp}: {error}",
// "Cannot save {file}: {error}".
Result<bool> save_config_file(const std::filesystem::path& file, std::string_view content);

// The command bodies; each answers its JSON text or the error sentence.
// {serviceId, kind, label, language, relativePath, path, content}
Result<std::string> envs_read_config(const std::string& env_id, const std::string& service_id);
Result<std::string> envs_open_config(shell::Shell& shell, const std::string& env_id, const std::string& service_id);
Result<std::string> envs_reset_config(const std::string& env_id, const std::string& service_id);
runtime::Task<Result<std::string>> envs_test_config(std::string env_id, std::string service_id, std::string content);
runtime::Task<Result<std::string>> envs_write_config(std::string env_id, std::string service_id, std::string content,
                                                     bool force);

}  // namespace quarvo::config
