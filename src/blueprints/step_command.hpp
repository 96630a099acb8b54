#pragma once
// The commands that blueprint steps run (Composer, WP-CLI, Artisan, Drush through the
// environment's PHP; the database clients), and what they share:
//  - run_step_command starts one command with no console, exactly the given environment,
//    standard input on the null device and a process group (here a session) of its own; echoes
//    its command line into the run's log; streams both pipes line by line into the log (terminal
//    colour and title sequences removed, a redrawn progress line kept as its last state); kills
//    the whole tree at the time limit; and turns every failure into one readable sentence.
//  - mask_secrets hides every secret of 4 bytes or more as "********" in everything logged.
//  - tool_env prepares what a PHP tool runs with: the PHP executable, its rendered php.ini and
//    the complete variable map.
//
// Secrets that a tool accepts on standard input or in its environment should go there rather
// than into the arguments, which any local user can read in the process table: `stdin_text`
// feeds standard input (the null device when it is none).

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprints/runs.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

using VariableMap = std::map<std::string, std::string>;

inline constexpr std::string_view kMask = "********";
inline constexpr size_t kShortestMaskedSecret = 4;
inline constexpr size_t kKeptLines = 12;
inline constexpr size_t kQuotedLines = 4;
inline constexpr size_t kStdoutCaptureBound = 1'000'000;
inline constexpr size_t kReaderBuffer = 8192;

struct StepCommand {
  std::chrono::seconds time_limit{60};
  RunContext run;                     // whose log takes the output
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  VariableMap env;                    // the child's whole environment
  std::vector<std::string> secrets;   // hidden in everything logged
  std::string label;                  // "composer create-project"
  std::optional<std::string> stdin_text;  // fed to standard input, then closed
};

// Every secret of at least 4 bytes, in order, replaced by "********".
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

// One line read from a pipe as it is logged: lossy UTF-8, trailing CR/LF removed, CSI and OSC
// sequences removed, only the text after the last CR kept.
std::string clean_output_line(std::string_view raw);

// "$ {file name} {arguments}", an argument holding a space shown in double quotes.
std::string echo_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs the command (see above): its captured standard output (at most about 1,000,000 bytes, each
// line followed by "\n") on exit code 0, else the error sentence:
//   "Cannot run {program}: {reason}"
//   "{label} didn't finish within {minutes} minutes and was stopped."
//   "{label} failed: {reason}"
//   "{label} failed (exit {code}):\n{last 4 non-blank lines}"
runtime::Task<Result<std::string>> run_step_command(StepCommand command);

// What a PHP tool runs with.
struct ToolEnv {
  std::filesystem::path php;
  std::filesystem::path php_ini;
  VariableMap env;
};

// The first service of the kind, copied; "the environment has no {kind} service." otherwise.
Result<records::ServiceConfig> env_service_of_kind(const std::vector<records::ServiceConfig>& services,
                                                   records::ServiceKind kind);

// The PHP executable, php.ini and variables of the environment's PHP service. Blocking (it renders
// php.ini and asks PHP which modules it has built in).
Result<ToolEnv> tool_env(const records::Environment& env);

// "-c", the php.ini path, then the tool's arguments.
std::vector<std::string> php_command(const std::filesystem::path& php_ini, const std::vector<std::string>& tool_args);

namespace testing {
// The variables tool_env starts from (this process's own by default).
void set_inherited_variables(std::optional<VariableMap> variables);
}  // namespace testing

}  // namespace quarvo::blueprints
