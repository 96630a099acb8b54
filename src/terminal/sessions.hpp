#pragma once
// Terminal sessions: interactive shells in an environment's project folder, each attached to a
// pseudo console of its own, whose output is pushed to the windows as events.
//
// TERMINAL_SESSIONS maps a session id to its shared session record, behind its own mutex that
// guards the map alone: nothing writes, resizes, kills, releases or waits while holding it. Each
// session has a lock of its own for writes and resizes. One reader thread per session pumps the
// console's output into `ev:terminalData` {id, data}, and at the end sends the session's one
// `ev:terminalExit` {id, code}.
//
// How a session ends, and what its exit event carries:
// - the shell (and whatever it started) let go of the console: the reader thread takes the session
//   out of the registry and waits for the shell; code = its exit code (128 + signal number for a
//   signal);
// - terminal_close, or close_all_terminals at exit: the shell is killed and the console released;
//   the reader thread sees the end of the output, still waits for the shell (so that no exited
//   shell is left uncollected) and sends code null.
// The four commands run on the UI thread and answer at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pty.hpp"
#include "util/result.hpp"

namespace quarvo::terminal {

// terminal_open: starts the chosen shell in the environment's project folder with a console of
// max(cols, 10) by max(rows, 2); answers TerminalInfo {id, envId, title, shell} as JSON.
Result<std::string> terminal_open(const std::string& env_id, uint16_t cols, uint16_t rows);
// The bytes go to the console's input as they are. Unknown id: "Terminal is closed".
Status terminal_write(const std::string& id, const std::string& data);
Status terminal_resize(const std::string& id, uint16_t cols, uint16_t rows);
// Ends the session's shell and closes its console; nothing for an unknown id.
void terminal_close(const std::string& id);
// At exit: every session out of the registry at once, then each shell killed and its console closed.
void close_all_terminals();

// The body of a session's reader thread: pumps until the output ends, then ends the session.
void pump_terminal_output(std::string id, std::unique_ptr<platform::PtyReader> reader,
                          std::shared_ptr<platform::PtyChild> child);

// One step of the output's decoding: takes the text that the pending bytes make and leaves in
// `pending` an incomplete UTF-8 sequence at its end (when everything before is valid). Otherwise
// everything is taken, each invalid sequence replaced with U+FFFD.
std::string take_output_text(std::string& pending);

// The environment of a terminal's shell: `base` with the variables, PATH, TERM "xterm-256color",
// COLORTERM "truecolor" and the shell's own variables set in that order, and ORIGINAL_PATH removed.
std::vector<std::string> shell_environment(std::vector<std::string> base,
                                           const std::map<std::string, std::string>& variables,
                                           const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& shell_env);

// How many sessions are registered (for tests).
size_t open_session_count();
// How many reader threads still run: each ends once its session's exit event is sent (for tests,
// which wait for them before they let go of what the events reach).
size_t running_readers();

}  // namespace quarvo::terminal
