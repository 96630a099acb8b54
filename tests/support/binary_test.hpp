#pragma once
// The fixture of the tests that start the real binary (`quarvo --ipc-stdio`, QUARVO_BINARY of the
// test's target): a folder of the test's own, which run_environment (ipc_session.hpp) lays out
// as every run's, its data root in "data/quarvo" and its home in "home".

#include <cstdint>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc_session.hpp"
#include "test_support.hpp"

#ifndef QUARVO_BINARY
#error "a test of the binary is given its path as QUARVO_BINARY (its target's compile definitions)"
#endif

namespace quarvo::testing {

class BinaryTest : public ::testing::Test {
 protected:
  // The folders the fixture makes before the test begins; a run makes the rest itself (and the
  // data root, with its test ports, as run_environment is asked for it).
  enum Make : unsigned { kMakeNothing = 0, kMakeDataRoot = 1, kMakeHome = 2 };
  explicit BinaryTest(unsigned make = kMakeDataRoot | kMakeHome) {
    if ((make & kMakeDataRoot) != 0) std::filesystem::create_directories(root());
    if ((make & kMakeHome) != 0) std::filesystem::create_directories(home());
  }

  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }
  std::filesystem::path home() const { return dir_ / "home"; }

  // The binary run in the test's folder, `extra` added to (or in place of) run_environment's.
  std::unique_ptr<IpcSession> start(const IpcSession::Env& extra = {}) const {
    return std::make_unique<IpcSession>(QUARVO_BINARY, run_environment(dir_.path(), extra));
  }

  // The proxy's port of the test's runs: the one in settings.json (give_proxy_test_ports put it
  // there, unless the test wrote its own); 0 when it names none.
  uint16_t proxy_port() const {
    return nlohmann::json::parse(read_text(root() / "settings.json")).value("proxyPort", uint16_t{0});
  }

  TempDir dir_;
};

}  // namespace quarvo::testing
