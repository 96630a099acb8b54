#pragma once
// The fixture of the servers tests of whole blueprint runs: the downloads of the runs (Composer,
// WP-CLI, WordPress and its API) go to a local HTTPS server of the test's, whose certificate the
// run trusts, and the services the runs start take ports of the test's own.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "binary_test.hpp"
#include "http_fixture.hpp"
#include "ipc_session.hpp"
#include "subprocess.hpp"

namespace quarvo::testing {

class BlueprintRunsTest : public BinaryTest {
 protected:
  BlueprintRunsTest() : BinaryTest(kMakeHome), certificate_(write_test_certificate(dir_.path())), https_(certificate_) {}

  std::unique_ptr<IpcSession> start() {
    // The runs start their services on the ports the program gives them: ports of the test's own.
    auto env = blueprint_endpoints_at(https_.base(), certificate_.cert);
    env.merge(own_ports());
    return BinaryTest::start(env);
  }

  // The run's snapshot once its packages step has ended (done or failed); null on time-out.
  static nlohmann::json packages_step_ended(IpcSession& ipc, const std::string& run_id) {
    return ipc.wait_run(run_id, [](const nlohmann::json& run) {
      return run.value("status", "") == "failed" || run["steps"][0].value("status", "") == "done";
    }, std::chrono::seconds(120));
  }

  static std::vector<std::string> run_log(IpcSession& ipc, const std::string& run_id) { return ipc.run_log(run_id); }

  // The test bed the build prepared (`script`, tests/support/blueprint_testbed.py, over the
  // folder `testbed`: asked again, it only reads it), its files served by https_ at their paths.
  nlohmann::json serve_testbed(const std::filesystem::path& script, const std::filesystem::path& testbed) {
    const auto bed = run_process("/usr/bin/python3", {script.string(), testbed.string()}, "");
    EXPECT_EQ(bed.exit_code, 0) << bed.err;
    nlohmann::json out = nlohmann::json::parse(bed.out);
    for (const nlohmann::json& s : out["serve"]) https_.serve_file(s["path"], s["file"].get<std::string>());
    return out;
  }

  TestCertificate certificate_;
  FixtureServer https_;
};

}  // namespace quarvo::testing
