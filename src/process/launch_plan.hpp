#pragma once
// Launch plans: what starting a service runs, built afresh at every start from the stored
// environment and service. A plan lists the processes (program, arguments, working folder, the
// whole environment block, the port or local socket that proves each one ready) with the
// warnings found while preparing, the HTTPS port of a web server that serves it itself, whether
// crashed workers are restarted, and the signal that asks the server to shut down cleanly.
//
// The common steps (shared-tool refusals, the package's executable, the process environment, a
// service's own command) are here; what each kind runs is a row of the launcher table
// (launchers.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

// An environment block by name.
using EnvMap = std::map<std::string, std::string>;

// Where a server says why it stopped, read when it exits with a failure: what this run of the
// process (from its spawn on: a restart is a run of its own) wrote to its own error log, or, with
// no file, to its output. Of those lines the last few that hold one of `markers` (its levels of
// errors) are shown, with no markers the last few of all; a line that holds one of
// `request_marks` tells of one request (a web server logs a missing file, a backend that didn't
// answer, at its error level too) and never says why the server ended.
struct ExitReason {
  std::filesystem::path error_log;
  std::vector<std::string> markers;
  std::vector<std::string> request_marks;
  bool operator==(const ExitReason&) const = default;
};

struct LaunchSpec {
  std::string program;            // direct: the executable's full path; shell: the whole command line
  std::vector<std::string> args;  // a direct launch's arguments; always empty for a shell line
  std::string cwd;                // the project folder
  EnvMap env;                     // the complete environment of the process
  std::optional<uint16_t> ready_port;
  // The local socket the process listens on instead of a port (a FastCGI worker where the
  // platform has them, platform/local_sockets.hpp): the readiness probe connects to it.
  std::optional<std::string> ready_socket;
  bool shell = false;             // run `program` through the shell: /bin/sh -c 'exec <line>'
  std::optional<ExitReason> exit_reason;  // none: the exit code alone tells
  bool operator==(const LaunchSpec&) const = default;
};

struct LaunchPlan {
  std::vector<LaunchSpec> specs;  // in start order
  std::vector<std::string> warnings;
  std::optional<uint16_t> tls_port;
  bool auto_restart = false;
  platform::TreeSignal clean_stop = platform::TreeSignal::Terminate;
  // The server acts on its clean signal only once it has started up, which it shows by greeting a
  // connection (MariaDB and MySQL: one that comes while they set up their storage, even once
  // their port takes connections, leaves them hanging for good): a stop or a quit sends it only
  // then (or once the probe deadline has passed), so that it shuts down as it would when running.
  bool stop_waits_for_start = false;
};

// A plan of one LaunchSpec, without warnings, HTTPS port or restarts.
LaunchPlan single_spec_plan(LaunchSpec spec);

// A shell spec: the program and each argument quoted for the shell, joined by single spaces.
LaunchSpec build_launch_spec(std::string cwd, const EnvMap& env, std::string_view program,
                             const std::vector<std::string>& args, std::optional<uint16_t> ready_port);
// A direct spec: the executable and its arguments as they are.
LaunchSpec plain_spec(std::string cwd, const EnvMap& env, const std::filesystem::path& executable,
                      std::vector<std::string> args, std::optional<uint16_t> ready_port);

// One token of a shell line: a text with any character outside [A-Za-z0-9_@%+=:,./-] is put in
// single quotes (a quote inside becoming '\''), so that nothing in it is expanded or run. The
// empty text stays empty.
std::string quote_shell_arg(std::string_view text);

// The shared tools' command folder: "tools/bin" in the data root. Creates nothing.
std::filesystem::path tools_bin_dir();

// The npm scripts of the project's package.json whose values are texts; empty when the file is
// missing, unreadable, not JSON, or its "scripts" is not an object.
std::map<std::string, std::string> read_package_scripts(const std::filesystem::path& project);

// The lower-cased file name with one trailing ".exe" removed; empty when there is no file name.
std::string executable_stem(const std::filesystem::path& path);

// The variables that point a service's mail at the mail catcher, in their order; none while no
// mail catcher is installed. The shared tools install the source that knows the running catcher's
// port; until then the stored port (else 1025) is used.
using MailVar = std::pair<std::string, std::string>;
using MailEnvSource = std::vector<MailVar> (*)();
void set_mail_env_source(MailEnvSource source);
std::vector<MailVar> mail_env_vars();

// Our own environment, name to value.
EnvMap inherited_environment();

// The environment every process of the service gets: `inherited`, then the mail variables
// (unless the user sets one of the same name in any letter case), the environment's and then the
// service's variables, HOST, QUARVO_ENV (the slug), QUARVO_DOMAIN, PORT when the service has a
// port, and the search path led by the package folder and the shared tools folder.
EnvMap process_environment(const records::Environment& env, const records::ServiceConfig& service,
                           const std::filesystem::path& package_dir, EnvMap inherited);

// The plan for one service of the environment, or the sentence that says why there is none.
// `notes` gathers warnings found while preparing; the caller owns it and awaits the call at once.
runtime::Task<Result<LaunchPlan>> build_launch_plan(records::Environment env, records::ServiceConfig service,
                                                    std::vector<std::string>& notes);

namespace testing {
// Runs at the start of every plan's preparation, on the blocking pool: a test holds a start there
// (a plan that takes long to build) to see what happens meanwhile. None to remove.
void set_plan_gate(std::function<void()> gate);
}  // namespace testing

}  // namespace quarvo::process
