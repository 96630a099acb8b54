// Port allocation against the real loopback interface.
#include <algorithm>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "records/env_file.hpp"
#include "runtime/asio.hpp"
#include "store/ports.hpp"
#include "test_support.hpp"

namespace quarvo::store {

using records::Environment;
using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using records::envs_path;
using records::write_envs_json;

namespace {

using asio::ip::tcp;

// The first port of `n` consecutive ports on which nothing listens and that no allocation holds,
// so that the tests' expectations don't depend on what else runs here: test ports of this
// process's own, which no other test process probes or binds meanwhile.
uint16_t quiet_block(uint16_t n) { return quarvo::testing::free_ports(n); }

ServiceConfig recorded_service(std::string id, ServiceKind kind, uint16_t port,
                               std::optional<PhpSettings> php = std::nullopt) {
  ServiceConfig s;
  s.id = std::move(id);
  s.env_id = "env-1";
  s.catalog_id = "test";
  s.kind = kind;
  s.name = s.id;
  s.port = port;
  s.php = std::move(php);
  return s;
}

class PortsTest : public quarvo::testing::DataRootTest {
 protected:
  ~PortsTest() override { release_ports(reserved_ports_snapshot()); }

  void record(std::vector<ServiceConfig> services) {
    Environment env;
    env.id = "env-1";
    env.name = env.slug = "shop";
    env.path = "/srv/shop";
    env.domain = "shop.localhost";
    env.created_at = "t";
    env.services = std::move(services);
    ASSERT_TRUE(write_envs_json(envs_path(), {env}));
  }

  // An allocation that is released again at once: what it found.
  static uint16_t probe_run(std::optional<std::string_view> exclude, uint16_t count, std::optional<uint16_t> base) {
    const uint16_t first = allocate_ports(exclude, count, base);
    std::vector<uint16_t> run;
    for (uint32_t p = first; p < uint32_t{first} + std::max<uint16_t>(count, 1); ++p) run.push_back(static_cast<uint16_t>(p));
    release_ports(run);
    return first;
  }
};

TEST_F(PortsTest, CountAndStartRules) {
  const uint16_t b = quiet_block(8);
  // A count of 0 is a count of 1.
  const uint16_t one = allocate_ports(std::nullopt, 0, b);
  EXPECT_EQ(one, b);
  EXPECT_EQ(reserved_ports_snapshot(), (std::vector<uint16_t>{b}));
  release_ports({b});
  EXPECT_TRUE(reserved_ports_snapshot().empty());

  // No base, 0 and 65535 all start at 3000.
  const uint16_t from_default = probe_run(std::nullopt, 1, std::nullopt);
  EXPECT_GE(from_default, 3000);
  EXPECT_EQ(probe_run(std::nullopt, 1, 0), from_default);
  EXPECT_EQ(probe_run(std::nullopt, 1, 65535), from_default);

  // 65534 is the highest port a run can hold.
  if (port_is_free(65534)) {
    EXPECT_EQ(probe_run(std::nullopt, 1, 65534), 65534);
  }
  EXPECT_EQ(allocate_ports(std::nullopt, 2, 65534), 65534);
  EXPECT_TRUE(reserved_ports_snapshot().empty());
}

// QUARVO_FIRST_PORT, when it holds a port, is where every search starts, whatever its base; any
// other value leaves the base alone.
TEST_F(PortsTest, TheFirstPortVariableMovesEverySearch) {
  const uint16_t b = quiet_block(8);
  const uint16_t base = static_cast<uint16_t>(b + 4);
  struct Case {
    std::optional<std::string> value;
    std::optional<uint16_t> override;
  };
  const Case cases[] = {
      {std::to_string(b), b}, {"1", 1},          {"65534", 65534},  {std::nullopt, std::nullopt},
      {"", std::nullopt},     {"0", std::nullopt}, {"65535", std::nullopt}, {"99999999999", std::nullopt},
      {"+1", std::nullopt},   {" 1", std::nullopt}, {"12x", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const quarvo::testing::ScopedEnv first(std::string(kFirstPortVariable), c.value);
    const std::string what = c.value.value_or("unset");
    EXPECT_EQ(first_port_override(), c.override) << what;
  }
  // Set: a service's base, a web server's HTTPS base and no base at all start at it.
  const quarvo::testing::ScopedEnv first(std::string(kFirstPortVariable), std::to_string(b));
  for (const std::optional<uint16_t> other : {std::optional<uint16_t>(base), std::optional<uint16_t>(3306),
                                              std::optional<uint16_t>(), std::optional<uint16_t>(0)}) {
    EXPECT_EQ(probe_run(std::nullopt, 2, other), b) << other.value_or(0);
  }
  // Held ports are passed over from it as from any base.
  EXPECT_EQ(allocate_ports(std::nullopt, 3, base), b);
  EXPECT_EQ(allocate_ports(std::nullopt, 1, base), b + 3);
}

TEST_F(PortsTest, WhenNoRunFitsTheStartComesBackUnreserved) {
  if (!port_is_free(65533) || !port_is_free(65534)) GTEST_SKIP() << "65533/65534 in use here";
  ASSERT_EQ(allocate_ports(std::nullopt, 1, 65534), 65534);
  EXPECT_EQ(allocate_ports(std::nullopt, 2, 65533), 65533);
  EXPECT_EQ(reserved_ports_snapshot(), (std::vector<uint16_t>{65534}));
}

TEST_F(PortsTest, RecordedPortsAndExclusion) {
  const uint16_t b = quiet_block(12);
  PhpSettings fastcgi{"fastcgi", 4, {}, {}};
  PhpSettings no_workers{"fastcgi", 0, {}, {}};
  PhpSettings builtin{"builtin", 4, {}, {}};
  struct Case {
    const char* what;
    std::vector<ServiceConfig> recorded;
    std::optional<std::string_view> exclude;
    uint16_t count;
    uint16_t expected;  // relative to the block
  };
  const Case cases[] = {
      {"a recorded port inside the run restarts after it", {recorded_service("db", ServiceKind::Mysql, b + 2)},
       std::nullopt, 4, 3},
      {"a FastCGI service records its worker run", {recorded_service("php", ServiceKind::Php, b, fastcgi)},
       std::nullopt, 1, 4},
      {"with 0 workers only its port", {recorded_service("php", ServiceKind::Php, b, no_workers)}, std::nullopt, 1, 1},
      {"in built-in mode only its port", {recorded_service("php", ServiceKind::Php, b, builtin)}, std::nullopt, 1, 1},
      {"its own ports are free to the excluded service", {recorded_service("php", ServiceKind::Php, b, fastcgi)},
       "php", 4, 0},
      {"another service's ports stay in use", {recorded_service("php", ServiceKind::Php, b, fastcgi)}, "web", 1, 4},
  };
  for (const auto& c : cases) {
    record(c.recorded);
    EXPECT_EQ(probe_run(c.exclude, c.count, b), b + c.expected) << c.what;
  }
}

TEST_F(PortsTest, ReservationsUntilReleased) {
  const uint16_t b = quiet_block(8);
  EXPECT_EQ(allocate_ports(std::nullopt, 3, b), b);
  EXPECT_EQ(allocate_ports(std::nullopt, 2, b), b + 3);  // nothing listens on b, but it is held
  EXPECT_EQ(reserved_ports_snapshot(), (std::vector<uint16_t>{b, uint16_t(b + 1), uint16_t(b + 2),
                                                              uint16_t(b + 3), uint16_t(b + 4)}));
  release_ports({b, uint16_t(b + 1), uint16_t(b + 2)});
  release_ports({});
  release_ports({uint16_t(b + 7)});  // never reserved
  EXPECT_EQ(reserved_ports_snapshot(), (std::vector<uint16_t>{uint16_t(b + 3), uint16_t(b + 4)}));
  EXPECT_EQ(allocate_ports(std::nullopt, 3, b), b);
}

TEST_F(PortsTest, AListenerOnTheLoopbackOrOnAllInterfacesIsSkipped) {
  const uint16_t b = quiet_block(4);
  asio::io_context io;
  EXPECT_TRUE(port_is_free(b));
  {
    tcp::acceptor loopback(io, tcp::endpoint(asio::ip::address_v4::loopback(), b));
    EXPECT_FALSE(port_is_free(b));
    EXPECT_EQ(probe_run(std::nullopt, 2, b), b + 1);
  }
  {
    tcp::acceptor any(io, tcp::endpoint(tcp::v4(), b + 1));
    EXPECT_FALSE(port_is_free(b + 1));
    EXPECT_EQ(probe_run(std::nullopt, 1, b + 1), b + 2);
  }
  EXPECT_TRUE(port_is_free(b));
}

TEST_F(PortsTest, ConcurrentAllocationsNeverShareAPort) {
  const uint16_t b = quiet_block(80);
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<uint16_t> firsts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      firsts[i] = allocate_ports(std::nullopt, 4, b);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(firsts.begin(), firsts.end());
  for (int i = 1; i < kThreads; ++i) EXPECT_GE(firsts[i], firsts[i - 1] + 4) << "overlapping runs";
  EXPECT_EQ(reserved_ports_snapshot().size(), size_t{kThreads * 4});
}

}  // namespace
}  // namespace quarvo::store
