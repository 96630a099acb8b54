#include "ipc_session.hpp"

#include "subprocess.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quarvo::testing {

IpcSession::IpcSession(const std::filesystem::path& binary,
                       const std::map<std::string, std::optional<std::string>>& env) {
  const SpawnedChild child = spawn_with_pipes(binary, {"--ipc-stdio"}, env);
  if (child.pid < 0) throw std::runtime_error("spawn failed: " + child.error);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
  out_thread_ = std::thread(&IpcSession::read_out, this);
  err_thread_ = std::thread(&IpcSession::read_err, this);
}

IpcSession::~IpcSession() {
  close_input();
  if (!wait_exit(std::chrono::seconds(30))) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::seconds(5));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  ::close(out_);
  ::close(err_);
}

void IpcSession::read_out() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Json j = Json::parse(line, nullptr, false);
      std::lock_guard lock(lock_);
      if (j.is_object() && j.contains("event")) {
        events_.push_back(std::move(j));
      } else {
        answers_.push_back(j.is_discarded() ? Json{{"unparsed", line}} : std::move(j));
      }
      changed_.notify_all();
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The exit is handed out once standard error has ended too, so that whoever reads it after the
  // exit (a failure's text) has the program's last words.
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return err_ended_; });
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  changed_.notify_all();
}

void IpcSession::read_err() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(lock_);
    err_text_.append(buf, static_cast<size_t>(n));
  }
  std::lock_guard lock(lock_);
  err_ended_ = true;
  changed_.notify_all();
}

int IpcSession::send(std::string_view cmd, const Json& args) {
  int id = 0;
  {
    std::lock_guard lock(lock_);
    id = next_id_++;
    sent_[id] = std::string(cmd);
  }
  const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return id;
}

IpcSession::Json IpcSession::answer(int id, std::chrono::milliseconds limit) {
  std::string cmd;
  {
    std::unique_lock lock(lock_);
    Json found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& a : answers_) {
        if (a.is_object() && a.value("id", -1) == id) {
          found = a;
          return true;
        }
      }
      return exit_code_.has_value();
    });
    if (!found.is_null()) return found;
    cmd = sent_.contains(id) ? sent_[id] : std::string("an unknown request");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::string missing = "no answer to " + cmd + " (request " + std::to_string(id) + ") within " +
                              std::to_string(seconds) + " s";
  ADD_FAILURE() << missing << "\n" << seen();
  return Json{{"id", id}, {"err", missing}};
}

std::optional<IpcSession::Json> IpcSession::answered(int id) const {
  std::lock_guard lock(lock_);
  for (const auto& a : answers_) {
    if (a.is_object() && a.value("id", -1) == id) return a;
  }
  return std::nullopt;
}

std::string IpcSession::seen() const {
  std::lock_guard lock(lock_);
  std::string out = exit_code_ ? "Quarvo ended with " + std::to_string(*exit_code_) : std::string("Quarvo still runs");
  out += "; its standard error:\n" + err_text_ + (err_text_.empty() || err_text_.ends_with('\n') ? "" : "\n");
  out += "its events (" + std::to_string(events_.size()) + "):\n";
  constexpr size_t kShown = 60;  // the last ones: what led up to the failure
  if (events_.size() > kShown) out += "... " + std::to_string(events_.size() - kShown) + " before\n";
  for (size_t i = events_.size() > kShown ? events_.size() - kShown : 0; i < events_.size(); ++i) {
    std::string line = events_[i].dump();
    if (line.size() > 600) line = line.substr(0, 600) + "...";
    out += line + "\n";
  }
  return out;
}

IpcSession::Json IpcSession::call(std::string_view cmd, const Json& args, std::chrono::milliseconds limit) {
  return answer(send(cmd, args), limit);
}

std::optional<IpcSession::Json> IpcSession::wait_event(const std::function<bool(const Json&)>& match,
                                                       std::chrono::milliseconds limit, size_t from) {
  std::unique_lock lock(lock_);
  std::optional<Json> found;
  changed_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (match(events_[i])) {
        found = events_[i];
        return true;
      }
    }
    return exit_code_.has_value();
  });
  return found;
}

std::optional<IpcSession::Json> IpcSession::wait_status(const std::string& service_id, const std::string& status,
                                                        std::chrono::milliseconds limit, size_t from) {
  return wait_event(
      [&](const Json& e) {
        return e.value("event", "") == "ev:serviceStatus" && e["payload"].value("serviceId", "") == service_id &&
               e["payload"].value("status", "") == status;
      },
      limit, from);
}

std::vector<IpcSession::Json> IpcSession::events() const {
  std::lock_guard lock(lock_);
  return events_;
}

IpcSession::Json IpcSession::wait_run(const std::string& run_id, const std::function<bool(const Json& run)>& reached,
                                      std::chrono::milliseconds limit, size_t from) {
  const auto e = wait_event(
      [&](const Json& e) {
        return e.value("event", "") == "ev:blueprintRun" && e["payload"].value("id", "") == run_id &&
               reached(e["payload"]);
      },
      limit, from);
  return e ? (*e)["payload"] : Json();
}

std::vector<std::string> IpcSession::run_log(const std::string& run_id) const {
  std::vector<std::string> out;
  for (const Json& e : events()) {
    if (e.value("event", "") == "ev:blueprintLog" && e["payload"].value("runId", "") == run_id) {
      out.push_back(e["payload"].value("text", ""));
    }
  }
  return out;
}

void IpcSession::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> IpcSession::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

std::string IpcSession::stderr_text() const {
  std::lock_guard lock(lock_);
  return err_text_;
}

void give_proxy_test_ports(const std::filesystem::path& data_root) {
  const auto file = data_root / "settings.json";
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    settings = nlohmann::ordered_json::parse(read_text(file), nullptr, false);
    if (!settings.is_object()) return;  // a test's damaged file stays as it is
  } else {
    settings["setupDone"] = false;  // as it is without a file
  }
  if (settings.contains("proxyPort") && settings.contains("httpsPort")) return;
  if (!settings.contains("proxyPort")) settings["proxyPort"] = free_port();
  if (!settings.contains("httpsPort")) settings["httpsPort"] = free_port();
  std::filesystem::create_directories(data_root, ec);
  if (ec) return;  // a data home the test made unusable: the run fails before any listener
  write_text(file, settings.dump(2));
}

IpcSession::Env run_environment(const std::filesystem::path& dir, const IpcSession::Env& extra) {
  // The run's own folder for the sockets of its servers, the user's alone as a session's is.
  const auto runtime_dir = dir / "run";
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  IpcSession::Env env{{"XDG_DATA_HOME", (dir / "data").string()},
                      {"XDG_CONFIG_HOME", (dir / "config").string()},
                      {"XDG_RUNTIME_DIR", runtime_dir.string()},
                      {"HOME", (dir / "home").string()},
                      {"PATH", kDebianPath}};
  for (const auto& [name, value] : extra) env.insert_or_assign(name, value);
  const auto data_home = env.find("XDG_DATA_HOME");
  if (data_home != env.end() && data_home->second) {
    give_proxy_test_ports(std::filesystem::path(*data_home->second) / "quarvo");
  }
  return env;
}

IpcSession::Env blueprint_endpoints_at(const std::string& base, const std::filesystem::path& ca_file) {
  return {{"QUARVO_ENDPOINT_COMPOSER", base},
          {"QUARVO_ENDPOINT_GITHUB_RAW", base},
          {"QUARVO_ENDPOINT_WORDPRESS", base},
          {"QUARVO_ENDPOINT_WORDPRESS_API", base},
          {"QUARVO_EXTRA_CA_FILE", ca_file.string()}};
}

void write_custom_environment(const std::filesystem::path& data_root, const std::filesystem::path& project,
                              const std::string& command, const std::vector<std::string>& args, uint16_t port) {
  using Json = nlohmann::json;
  const Json service = {{"id", "web"},       {"envId", "env-1"},  {"catalogId", ""}, {"kind", "custom"},
                        {"name", "web"},     {"autoStart", false}, {"port", port},     {"command", command},
                        {"args", args},      {"env", Json::object()}};
  const Json env = Json::array({{{"id", "env-1"}, {"name", "Shop"}, {"slug", "shop"}, {"path", project.string()},
                                 {"domain", "shop.localhost"}, {"proxyServiceId", "web"},
                                 {"envVars", Json::object()},
                                 {"services", Json::array({service})}, {"createdAt", "2026-01-01T00:00:00.000Z"}}});
  write_text(data_root / "environments.json", env.dump(2));
}

IpcSession::Env own_ports(uint16_t count) { return {{"QUARVO_FIRST_PORT", std::to_string(free_ports(count))}}; }

std::string system_package_id(IpcSession& ipc, const std::string& kind) {
  const auto catalog = ipc.call("packages_catalog");
  for (const auto& e : catalog.value("ok", nlohmann::json::array())) {
    // A kind the system lacks is listed without an executable, saying how to get it.
    if (e.value("source", "") == "system" && e.value("kind", "") == kind && !e.value("binPath", "").empty()) {
      return e.value("id", "");
    }
  }
  ADD_FAILURE() << "packages_catalog lists no build of the system's for " << kind << " (scripts/install-deps installs "
                << "Debian's servers): " << catalog.dump();
  return "";
}

std::string install_system_package(IpcSession& ipc, const std::string& kind) {
  const std::string id = system_package_id(ipc, kind);
  if (id.empty()) return "";
  const auto installed = ipc.call("packages_install", {{"catalogId", id}});
  if (!installed.contains("ok")) {
    ADD_FAILURE() << "packages_install of " << id << ": " << installed.dump() << "\n" << ipc.stderr_text();
    return "";
  }
  return id;
}

IpcSession::Env windows_catalog() { return {{"QUARVO_CATALOG_PLATFORM", "win32/x64"}}; }

nlohmann::json create_environment(IpcSession& ipc, const std::filesystem::path& data_root,
                                  const std::string& template_id,
                                  const std::vector<std::pair<std::string, std::string>>& services) {
  using Json = nlohmann::json;
  Json list = Json::array();
  for (const auto& [catalog, name] : services) list.push_back({{"catalogId", catalog}, {"name", name}});
  const Json answer = ipc.call(
      "envs_create", {{"input", {{"name", "Site " + template_id}, {"template", template_id}, {"services", list}}}});
  EXPECT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << ipc.stderr_text();
  Json env = answer.value("ok", Json::object());
  if (!env.contains("id")) return env;
  const auto file = data_root / "environments.json";
  auto all = nlohmann::ordered_json::parse(read_text(file));
  for (auto& e : all) {
    if (e["id"] != env["id"].get<std::string>()) continue;
    for (size_t i = 0; i < e["services"].size(); ++i) {
      auto& s = e["services"][i];
      const bool fastcgi = s.contains("php") && s["php"].is_object() && s["php"].value("mode", "") == "fastcgi";
      const uint16_t port = fastcgi ? free_ports(s["php"].value("workers", uint16_t{1})) : free_port();
      s["port"] = port;
      env["services"][i]["port"] = port;
    }
  }
  write_text(file, all.dump(2));
  return env;
}

std::vector<std::string> status_sequence(const std::vector<nlohmann::json>& events, const std::string& service_id) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.value("event", "") == "ev:serviceStatus" && e["payload"].value("serviceId", "") == service_id) {
      out.push_back(e["payload"].value("status", ""));
    }
  }
  return out;
}

std::vector<std::string> log_texts(const std::vector<nlohmann::json>& events, const std::string& service_id) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.value("event", "") == "ev:serviceLog" && e["payload"].value("serviceId", "") == service_id) {
      out.push_back(e["payload"].value("text", ""));
    }
  }
  return out;
}

const nlohmann::json& service_named(const nlohmann::json& env, const std::string& name) {
  for (const auto& s : env["services"]) {
    if (s.value("name", "") == name) return s;
  }
  static const nlohmann::json none = nlohmann::json::object();
  ADD_FAILURE() << "no service " << name << " in " << env.dump();
  return none;
}

StartOutcome start_service(IpcSession& ipc, const nlohmann::json& env, const nlohmann::json& service,
                           std::chrono::milliseconds limit) {
  using Json = nlohmann::json;
  const size_t from = ipc.events().size();
  const std::string id = service.value("id", "");
  const Json answer = ipc.call("services_start", {{"envId", env.value("id", "")}, {"serviceId", id}});
  EXPECT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
  const auto ended = ipc.wait_event(
      [&](const Json& e) {
        if (e.value("event", "") != "ev:serviceStatus" || e["payload"].value("serviceId", "") != id) return false;
        const std::string s = e["payload"].value("status", "");
        return s == "running" || s == "error";
      },
      limit, from);
  StartOutcome out;
  if (!ended) {
    out.message = "no outcome: " + ::testing::PrintToString(log_texts(ipc.events(), id));
    return out;
  }
  out.running = (*ended)["payload"].value("status", "") == "running";
  out.pid = (*ended)["payload"].value("pid", 0);
  out.message = (*ended)["payload"].value("error", "");
  return out;
}

void stop_service(IpcSession& ipc, const nlohmann::json& env, const nlohmann::json& service,
                  std::chrono::milliseconds limit) {
  using Json = nlohmann::json;
  const Json answer =
      ipc.call("services_stop", {{"envId", env.value("id", "")}, {"serviceId", service.value("id", "")}}, limit);
  EXPECT_EQ(answer.value("ok", Json("missing")), Json(nullptr)) << answer.dump();
}

}  // namespace quarvo::testing
