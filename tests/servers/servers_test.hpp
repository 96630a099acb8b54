#pragma once
// What the servers tests share: the fixture of those that make environments of the system's own
// builds, and the names every servers test uses unqualified.

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binary_test.hpp"
#include "ipc_session.hpp"
#include "subprocess.hpp"
#include "system_packages.hpp"
#include "test_support.hpp"

namespace quarvo::testing {

// The variables of a run whose services run npm (Node's templates): npm's cache in `home`, and
// no check for a newer npm.
inline IpcSession::Env npm_in(const std::filesystem::path& home) {
  return {{"npm_config_cache", (home / ".npm").string()}, {"npm_config_update_notifier", "false"}};
}

// A database client's run, repeated while PostgreSQL refuses it with "the database system is
// starting up" (for up to a minute): a database service is "running" once its port answers, and
// PostgreSQL takes logins a moment later (seconds later on a busy machine, or after a recovery).
// The last run's result.
inline ProcessResult past_database_start_up(const std::function<ProcessResult()>& run) {
  ProcessResult r;
  (void)eventually(
      [&] {
        r = run();
        return r.err.find("the database system is starting up") == std::string::npos;
      },
      std::chrono::seconds(60));
  return r;
}

// A test of the binary whose environments are made of the system's builds, each kind installed
// once for the test's data root (SystemPackages).
class ServersTest : public BinaryTest {
 protected:
  using BinaryTest::BinaryTest;

  // An environment of the template with the given services (kind, name), the system's build of
  // each kind installed first, on test ports.
  nlohmann::json create(IpcSession& ipc, const std::string& template_id,
                        const std::vector<std::pair<std::string, std::string>>& services) {
    return packages_.create_environment(ipc, root(), template_id, services);
  }

  SystemPackages packages_;
};

}  // namespace quarvo::testing

namespace quarvo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::IpcSession;
using testing::log_texts;
using testing::read_text;
using testing::service_named;
using testing::start_service;
using testing::stop_service;
using testing::write_text;

}  // namespace quarvo
