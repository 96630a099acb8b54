#pragma once
// The fixture of the release tests: the catalogue fixture (a data root of the test's own), an
// empty release cache, a fixture HTTP server that every vendor server points at, a clock the
// test moves, and short time limits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <string>

#include "http_fixture.hpp"
#include "packages/endpoints.hpp"
#include "packages/releases.hpp"
#include "packages_fixture.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::packages::testing {

using quarvo::testing::FixtureServer;
using quarvo::testing::Reply;

inline const std::filesystem::path kReleaseFixtures = std::filesystem::path(QUARVO_FIXTURES) / "releases";

template <class T>
T wait(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

// The address of a server that was just stopped: nothing listens there.
inline std::string closed_base() {
  FixtureServer gone;
  return gone.base();
}

class ReleasesTest : public PackagesTest {
 protected:
  ReleasesTest() {
    forget_release_lists();
    for (Endpoint e : kAllEndpoints) vendors_.emplace_back(std::string(endpoint_variable(e)), server_.base());
  }
  ~ReleasesTest() override { forget_release_lists(); }

  // The vendor requests with a short time limit, and the test's clock.
  ReleaseSource source() {
    ReleaseSource s;
    s.http.time_limit = std::chrono::seconds(5);
    s.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds_.load())); };
    return s;
  }
  void advance(int seconds) { seconds_ += seconds; }

  void serve_fixture(std::string target, std::string_view file) {
    server_.serve_file(std::move(target), kReleaseFixtures / file);
  }
  std::string url(std::string_view path) const { return server_.url(path); }

  Result<ReleaseRows> list(ServiceKind kind) { return wait(list_releases(kind, source())); }

  FixtureServer server_;

 private:
  std::list<quarvo::testing::ScopedEnv> vendors_;
  std::atomic<long long> seconds_{1'000'000};
};

}  // namespace quarvo::packages::testing
