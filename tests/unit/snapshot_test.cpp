// The process and port snapshot: the netstat reader, the walk over worker trees, and one real
// reading of this test's own process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "process/snapshot.hpp"

namespace quarvo::process {
namespace {

TEST(Netstat, ListeningLines) {
  const std::string output =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       100\r\n"
      "  TCP    127.0.0.1:80           0.0.0.0:0              LISTENING       100\r\n"
      "  TCP    127.0.0.1:443          0.0.0.0:0              LISTENING       100\r\n"
      "  TCP    [::1]:8080             [::]:0                 LISTENING       200\r\n"
      "  TCP    [fe80::1%4]:9000       [::]:0                 ABHÖREN         300\r\n"
      "  TCP    127.0.0.1:9001         0.0.0.0:0              listening       300\r\n"
      "  TCP    127.0.0.1:9002         0.0.0.0:0              LISTENING\r\n"
      "  TCP    127.0.0.1:9003         0.0.0.0:0              LISTENING       x1\r\n"
      "  TCP    127.0.0.1:70000        0.0.0.0:0              LISTENING       400\r\n"
      "  UDP    127.0.0.1:53           *:*                    LISTENING       500\r\n"
      "  TCP    127.0.0.1:5000         127.0.0.1:60000        ESTABLISHED     600\r\n"
      "  TCP    5432                   0.0.0.0:0              LISTENING       700\n";
  const auto index = parse_netstat_listening(output);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at(100), (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(index.at(200), (std::vector<uint16_t>{8080}));
  EXPECT_EQ(index.at(700), (std::vector<uint16_t>{5432}));
}

TableRow row(uint32_t pid, std::optional<uint32_t> parent, double cpu = 0) {
  return TableRow{pid, parent, "p" + std::to_string(pid), 1000 + pid, 1700000000, cpu, 9000 + pid};
}

std::vector<std::pair<uint32_t, bool>> shape(const std::vector<ProcessInfo>& rows) {
  std::vector<std::pair<uint32_t, bool>> out;
  for (const auto& r : rows) out.emplace_back(r.pid, r.root);
  return out;
}

TEST(Snapshot, WalksEachWorkerTreeOnce) {
  // 10 has children 30 and 20; 20 has 40. 60's parent 50 has ended. 70 and 71 point at each
  // other.
  const std::vector<TableRow> table = {row(10, 1), row(30, 10), row(20, 10), row(40, 20), row(60, 50),
                                       row(70, 71), row(71, 70), row(80, 1)};
  const std::unordered_map<uint32_t, std::vector<uint16_t>> ports = {{20, {9000}}};

  auto rows = walk_worker_trees({{0, 10}}, table, ports, 8);
  EXPECT_EQ(shape(rows), (std::vector<std::pair<uint32_t, bool>>{{10, true}, {20, false}, {30, false}, {40, false}}));
  EXPECT_EQ(rows[1].parent_pid, 10u);
  EXPECT_EQ(rows[3].parent_pid, 20u);
  EXPECT_EQ(rows[1].start_mark, 9020u);  // what a later kill checks the pid against
  EXPECT_EQ(rows[1].ports, std::vector<uint16_t>{9000});
  EXPECT_TRUE(rows[0].ports.empty());

  // The ended intermediate process hides its child.
  EXPECT_TRUE(walk_worker_trees({{0, 50}}, table, ports, 8).empty());
  // A loop of parent ids ends.
  EXPECT_EQ(shape(walk_worker_trees({{0, 70}}, table, ports, 8)),
            (std::vector<std::pair<uint32_t, bool>>{{70, true}, {71, false}}));

  // A worker inside an earlier worker's tree is listed there, not as a root of its own.
  rows = walk_worker_trees({{0, 10}, {1, 20}, {2, 80}}, table, ports, 8);
  EXPECT_EQ(shape(rows), (std::vector<std::pair<uint32_t, bool>>{
                             {10, true}, {20, false}, {30, false}, {40, false}, {80, true}}));
  EXPECT_EQ(rows[1].worker, 0u);
  EXPECT_EQ(rows[4].worker, 2u);
}

TEST(Snapshot, CpuShareOfTheWholeMachine) {
  struct Case {
    double cpu;
    unsigned processors;
    float share;
  };
  const Case cases[] = {{400, 8, 50}, {900, 8, 100}, {-5, 8, 0}, {30, 0, 30}, {0, 4, 0}};
  for (const auto& c : cases) {
    const auto rows = walk_worker_trees({{0, 1}}, {row(1, std::nullopt, c.cpu)}, {}, c.processors);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FLOAT_EQ(rows[0].cpu_percent, c.share) << c.cpu << " on " << c.processors;
    EXPECT_FALSE(rows[0].parent_pid);
  }
}

TEST(Snapshot, SortOrder) {
  std::vector<ProcessInfo> rows(4);
  rows[0].pid = 5, rows[0].worker = 1;
  rows[1].pid = 9, rows[1].worker = 0;
  rows[2].pid = 7, rows[2].worker = 1, rows[2].root = true;
  rows[3].pid = 3;
  sort_process_rows(rows);
  EXPECT_EQ(rows[0].pid, 3u);
  EXPECT_EQ(rows[1].pid, 9u);
  EXPECT_EQ(rows[2].pid, 7u);
  EXPECT_EQ(rows[3].pid, 5u);
}

TEST(ProcFiles, StatAndNetLines) {
  const auto stat = platform::detail::parse_stat_line(
      "4242 (my (odd) name) S 17 4242 4242 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 1 0 12345 1000000 321 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, 17u);
  EXPECT_EQ(stat->cpu_ticks, 300u);
  EXPECT_EQ(stat->start_ticks, 12345u);
  EXPECT_EQ(stat->rss_pages, 321u);
  EXPECT_FALSE(platform::detail::parse_stat_line("4242 (cut"));
  EXPECT_FALSE(platform::detail::parse_stat_line("4242 (x) S 17"));

  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 55501 1 0 100 0 0 10 0\n"
      "   1: 0100007F:0050 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 55502 1 0 100 0 0 10 0\n";
  const auto v4 = platform::detail::parse_proc_net_tcp(tcp, false);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].local, "127.0.0.1:8080");
  EXPECT_EQ(v4[0].inode, 55501u);
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 66601 1 0 100 0 0 10 0\n";
  const auto v6 = platform::detail::parse_proc_net_tcp(tcp6, true);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].local, "[0:0:0:0:0:0:0:1]:8081");
}

// A kill given the start mark of a process that has ended (its id taken by a newer one) touches
// nothing; the right mark ends it; and the ended process, not yet collected, is gone from the
// table.
TEST(ProcessTable, KillsOnlyTheProcessThatWasSeen) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  platform::ProcessTable table;
  table.refresh();
  const auto* seen = table.find(static_cast<uint32_t>(child));
  ASSERT_NE(seen, nullptr);
  ASSERT_NE(seen->start_mark, 0u);
  const uint64_t mark = seen->start_mark;

  platform::kill_process_tree(static_cast<uint32_t>(child), mark + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(platform::process_alive(static_cast<uint32_t>(child)));
  table.refresh();
  ASSERT_NE(table.find(static_cast<uint32_t>(child)), nullptr);
  EXPECT_EQ(table.find(static_cast<uint32_t>(child))->start_mark, mark);

  platform::kill_process_tree(static_cast<uint32_t>(child), mark);
  for (int i = 0; i < 200 && platform::process_alive(static_cast<uint32_t>(child)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platform::process_alive(static_cast<uint32_t>(child)));
  table.refresh();  // a zombie now, until collected below
  EXPECT_EQ(table.find(static_cast<uint32_t>(child)), nullptr);
  ::waitpid(child, nullptr, 0);
}

TEST(Snapshot, ReadsThisProcessAndItsListeningPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  const auto self = static_cast<uint32_t>(::getpid());
  const auto rows = system_snapshot({{3, self}}, std::chrono::milliseconds(50));
  ::close(fd);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].pid, self);
  EXPECT_TRUE(rows[0].root);
  EXPECT_EQ(rows[0].worker, 3u);
  EXPECT_EQ(rows[0].parent_pid, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(rows[0].name, "snapshot_test");
  EXPECT_GT(rows[0].memory_bytes, 1'000'000u);
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(rows[0].started_at, now + 1);
  EXPECT_GT(rows[0].started_at + 600, now);
  EXPECT_EQ(rows[0].ports, std::vector<uint16_t>{port});
  EXPECT_GE(rows[0].cpu_percent, 0.0f);
  EXPECT_LE(rows[0].cpu_percent, 100.0f);
  // Nothing for a process that isn't there.
  EXPECT_TRUE(system_snapshot({{0, 0x7ffffff0u}}, std::chrono::milliseconds(1)).empty());
}

}  // namespace
}  // namespace quarvo::process
