#pragma once
// The real binary driven line by line through `quarvo --ipc-stdio`, for tests that need to wait for
// events between requests: requests go in as they are sent, answers and events are collected as
// they come out.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvo::testing {

class IpcSession {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;
  using Env = std::map<std::string, std::optional<std::string>>;

  // Starts `binary --ipc-stdio`; `env` entries replace (or, with none, remove) variables of the
  // test's own environment.
  IpcSession(const std::filesystem::path& binary, const std::map<std::string, std::optional<std::string>>& env);
  // Closes the input and waits for the exit (killing the program after 30 s).
  ~IpcSession();
  IpcSession(const IpcSession&) = delete;
  IpcSession& operator=(const IpcSession&) = delete;

  int pid() const { return pid_; }

  // Sends one request; answers its id.
  int send(std::string_view cmd, const Json& args = Json::object());
  // The answer line of a request ({"id":..,"ok":..} or {"id":..,"err":..}). None within `limit`
  // (which only bounds a failure), or none before the program ended, fails the test with what
  // was seen (seen()) and answers {"id":..,"err":"no answer ..."}, never null, so that a caller
  // reading the answer fails on it rather than crashing.
  Json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // The answer if it has come already (no wait, no failure).
  std::optional<Json> answered(int id) const;
  // send, then answer.
  Json call(std::string_view cmd, const Json& args = Json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(120));

  // The first event line (from the `from`-th event on) for which `match` holds; none on time-out.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit,
                                 size_t from = 0);
  // The first ev:serviceStatus (from the `from`-th event on) of that service with that status.
  std::optional<Json> wait_status(const std::string& service_id, const std::string& status,
                                  std::chrono::milliseconds limit, size_t from = 0);
  // Every event line so far ({"event":..,"payload":..}).
  std::vector<Json> events() const;
  // A blueprint run's record (the payload of ev:blueprintRun) at the first of its events from the
  // `from`-th on for which `reached` holds; null on time-out.
  Json wait_run(const std::string& run_id, const std::function<bool(const Json& run)>& reached,
                std::chrono::milliseconds limit, size_t from = 0);
  // The lines a blueprint run has logged so far (ev:blueprintLog).
  std::vector<std::string> run_log(const std::string& run_id) const;

  // Ends the input (the program then quits once every request is answered).
  void close_input();
  // The exit code, once the program has ended and both its output streams with it (so that
  // stderr_text then holds all it wrote); none on time-out (-1: killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string stderr_text() const;
  // What the program did so far, for a failure's message: whether it still runs, its standard
  // error and its events.
  std::string seen() const;

 private:
  void read_out();
  void read_err();

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int next_id_ = 1;
  std::map<int, std::string> sent_;  // the command of each request, for a failure's message
  std::optional<int> exit_code_;
  bool err_ended_ = false;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Json> answers_;
  std::vector<Json> events_;
  std::string err_text_;
  std::thread out_thread_;
  std::thread err_thread_;
};

// Debian's folders of programs, and no other: a program a developer put in /usr/local/bin (a php,
// a python3, a postgres of their own) is never what a test runs.
inline constexpr const char* kDebianPath = "/usr/bin:/bin";

// The environment of every Quarvo a test starts: its data, configuration, home and the session
// folder that its servers' sockets go in lie in `dir` ("data", "config", "home", "run", made for
// the user alone), its PATH is kDebianPath; `extra` entries are added or replace these.
// The run's data root (XDG_DATA_HOME's "quarvo") also gets test ports for the proxy
// (give_proxy_test_ports), so that no test needs to remember them.
IpcSession::Env run_environment(const std::filesystem::path& dir, const IpcSession::Env& extra = {});

// The settings.json of the data root `data_root` given a proxyPort and an httpsPort of free_port()
// where it names none (the rest of the file kept; a file made here says setupDone false, as no
// file would), so that the proxy and the HTTPS listener of the run take no usual port (8080,
// 8443) and meet no other test. A file that isn't a JSON object is left alone.
void give_proxy_test_ports(const std::filesystem::path& data_root);

// The variables that send every download of the blueprints (Composer, GitHub's raw files,
// WordPress and its API) to one local HTTPS server at `base`, whose certificate `ca_file` vouches for.
IpcSession::Env blueprint_endpoints_at(const std::string& base, const std::filesystem::path& ca_file);

// QUARVO_FIRST_PORT set to the first of `count` test ports of this process's own (free_ports): every
// port the program allocates (a new service's, a web server's HTTPS port, the shared tools' web
// ports) is then searched from there, so that what it starts meets no other test and none of the
// machine's own servers. For runs that start services on the ports the program gave them (a
// blueprint run, the shared tools); add it to the run's environment.
IpcSession::Env own_ports(uint16_t count = 64);

// The system's own build of `kind` ("php", "mysql", "postgres", "nginx" ...) added as a user adds
// it: its entry in packages_catalog (source "system", one the system has; the newest of several)
// installed with packages_install. Answers the catalogue id; a failure of the test, and "", when
// the system has none or the install fails.
std::string install_system_package(IpcSession& ipc, const std::string& kind);
// The same entry's id without installing it ("" with a failure when there is none).
std::string system_package_id(IpcSession& ipc, const std::string& kind);

// The run's catalogue is the product's own Windows one (its ids, and none of this system's
// builds): for the tests of what that catalogue answers, with any data root.
IpcSession::Env windows_catalog();

// envs_create (named "Site <template>") from a template with these services (catalog id, name),
// each then moved in <data root>/environments.json to free ports (PHP's FastCGI workers to a run
// of them), since test binaries running at once allocate in data roots of their own. Answers the
// environment with its new ports.
nlohmann::json create_environment(IpcSession& ipc, const std::filesystem::path& data_root,
                                  const std::string& template_id,
                                  const std::vector<std::pair<std::string, std::string>>& services);

// The service of `env` (an environment as the commands answer it) named `name`; a failure of the
// test, and an empty object, when there is none.
const nlohmann::json& service_named(const nlohmann::json& env, const std::string& name);

// services_start for a service of `env`, then its outcome: "running" (with the pid of its process)
// or "error" (with the status's message), whichever its status reaches first within `limit`.
struct StartOutcome {
  bool running = false;
  int pid = 0;
  std::string message;  // the error, or what went otherwise (no outcome: the service's log)
};
StartOutcome start_service(IpcSession& ipc, const nlohmann::json& env, const nlohmann::json& service,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// services_stop for a service of `env`, answered null within `limit`.
void stop_service(IpcSession& ipc, const nlohmann::json& env, const nlohmann::json& service,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// environments.json of `data_root` holding one environment, "Shop" (id "env-1") at
// shop.localhost in `project`, whose proxied service is a custom one (id "web") that runs
// `command` with `args` and is ready on `port`.
void write_custom_environment(const std::filesystem::path& data_root, const std::filesystem::path& project,
                              const std::string& command, const std::vector<std::string>& args, uint16_t port);

// What an answer holds under "ok"; else the whole answer (a refusal) or, for none (a time-out),
// "no answer", so that a test comparing it with the expected value shows why it failed.
inline nlohmann::json ok_of(const nlohmann::json& answer) {
  if (answer.is_null()) return "no answer";
  return answer.is_object() && answer.contains("ok") ? answer["ok"] : answer;
}

// The status texts of ev:serviceStatus for one service, in order.
std::vector<std::string> status_sequence(const std::vector<nlohmann::json>& events, const std::string& service_id);
// The texts of ev:serviceLog for one service, in order.
std::vector<std::string> log_texts(const std::vector<nlohmann::json>& events, const std::string& service_id);

}  // namespace quarvo::testing
