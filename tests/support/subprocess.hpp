#pragma once
// Runs a program with given input and environment and collects what it printed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvo::testing {

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or by the time limit
  std::string out;
  std::string err;
};

// A child started with pipes on its standard streams; a descriptor is -1 where no pipe was asked
// for. `pid` is -1 when the start failed, `error` then says why and no descriptor is left open.
struct SpawnedChild {
  int pid = -1;
  int in = -1;   // its standard input, to write
  int out = -1;  // its standard output, to read
  int err = -1;  // its standard error, to read (with `pipe_err`; else it shares the test's)
  std::string error;
};

// Starts `program` with `args` after it (the program is its own argv[0]) and the test's own
// environment with `env`'s entries replacing (or, with nullopt, removing) variables, no signal
// blocked, and pipes on its standard input and output (and error with `pipe_err`). The test's
// ends of the pipes are close-on-exec, so no other child inherits them. SIGPIPE is ignored from
// then on, so that writing to a child that ended fails instead of ending the test.
SpawnedChild spawn_with_pipes(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env, bool pipe_err = true);

// `env` entries replace (or, with nullopt, remove) variables of the test's own environment. With
// `keep_input_open`, the program's standard input stays open (after the input) until it ends. The
// limit (then the program is killed) only bounds a failure: on a busy machine a start of the
// binary alone may take many seconds.
// `while_running` (when given) runs on a thread of its own with the program's pid while the
// program runs (to signal it, say); it is waited for before the result is returned.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::seconds limit = std::chrono::seconds(120), bool keep_input_open = false,
                          const std::function<void(int pid)>& while_running = nullptr);

// `binary --ipc-stdio` run as a script that reads its answers runs it: the input's requests are
// written, and the input stays open until every request line (every line that isn't blank) has
// had an answer line ({"id":...), since the end of the input quits the program and stops the
// commands still running. A last line without its line feed gets one (the program would take it
// only at the end of the input). Otherwise as run_process.
ProcessResult run_ipc_script(const std::filesystem::path& binary, const std::string& input,
                             const std::map<std::string, std::optional<std::string>>& env = {},
                             std::chrono::seconds limit = std::chrono::seconds(120));

// A program that runs while the test talks to it: lines written to its standard input, lines of
// its standard output read as they come. Its standard error goes to the test's. The destructor
// closes its input and waits for it (killing it after the time limit).
class Conversation {
 public:
  Conversation(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  void send(const std::string& line);  // a line feed is added
  // The next line of output; none at the end of the output or after `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Closes the input and waits for the exit; the exit code, -1 for a signal or the time limit.
  int finish(std::chrono::seconds limit = std::chrono::seconds(30));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> exit_code_;
};

// Lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace quarvo::testing
