#pragma once
// A program that keeps running while a test talks to it over its standard input and output
// (`quarvo --ipc-stdio`, a server): lines in, lines out, standard error collected.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvo::testing {

class LiveProcess {
 public:
  // `env` entries replace (or, with nullopt, remove) variables of the test's own environment.
  LiveProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {});
  // Ends its input, waits up to 10 s for it to exit, then kills it.
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  void send_line(const std::string& line);
  // The next line of its output (without the line feed), or none when it ended or the time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // For `quarvo --ipc-stdio`: sends {"id":N,"cmd":cmd,"args":args} and answers the answer line
  // with that id, skipping events and other answers ("" when none came in time).
  std::string call(const std::string& cmd, const std::string& args_json = "{}",
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What it wrote to standard error so far.
  std::string err();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  int next_id_ = 1;
  std::mutex err_lock_;
  std::string err_text_;
  std::thread err_reader_;
};

}  // namespace quarvo::testing
