// The supervisor's status records, log buffers and their events.
#include <gtest/gtest.h>

#include "process/state.hpp"
#include "test_support.hpp"

namespace quarvo::process {
namespace {

using quarvo::testing::write_text;

class StateTest : public quarvo::testing::DataRootTest {
 protected:
  StateTest() {
    testing::reset_supervisor();
    core::set_app_handle(&handle_);
  }
  ~StateTest() override { testing::reset_supervisor(); }

  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : handle_.events()) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

  quarvo::testing::RecordingAppHandle handle_;
};

TEST_F(StateTest, StatusRecordsKeepOrDropThePidStartAndError) {
  using S = ServiceState;
  struct Step {
    S state;
    std::optional<uint32_t> pid;
    std::optional<std::string> started;
    std::optional<std::string> error;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string payload;  // of the last step
  };
  const Case cases[] = {
      {"a first start has nothing but its state",
       {{S::Starting, {}, {}, {}}},
       R"({"serviceId":"s","envId":"e","status":"starting"})"},
      {"running keeps what starting set",
       {{S::Starting, 4242, "2025-03-01T09:30:05.123Z", {}}, {S::Running, {}, {}, {}}},
       R"({"serviceId":"s","envId":"e","status":"running","pid":4242,"startedAt":"2025-03-01T09:30:05.123Z"})"},
      {"an error drops the pid even when given one",
       {{S::Starting, 7, "t", {}}, {S::Error, 7, "t2", "it broke"}},
       R"({"serviceId":"s","envId":"e","status":"error","error":"it broke"})"},
      {"a status without an error clears it",
       {{S::Error, {}, {}, "old"}, {S::Stopping, {}, {}, {}}},
       R"({"serviceId":"s","envId":"e","status":"stopping"})"},
      {"stopped drops everything",
       {{S::Running, 1, "t", {}}, {S::Stopped, 2, "t", {}}},
       R"({"serviceId":"s","envId":"e","status":"stopped"})"},
      {"a given pid replaces the previous one",
       {{S::Starting, 1, {}, {}}, {S::Stopping, 2, {}, {}}},
       R"({"serviceId":"s","envId":"e","status":"stopping","pid":2})"},
  };
  for (const auto& c : cases) {
    testing::reset_supervisor();
    for (const auto& step : c.steps) emit_service_status("s", "e", step.state, step.pid, step.started, step.error);
    EXPECT_EQ(payloads("ev:serviceStatus").back(), c.payload) << c.what;
    EXPECT_EQ(service_status_payload(service_status("s").value()), c.payload) << c.what;
  }
  EXPECT_EQ(services_statuses(), R"({"s":{"serviceId":"s","envId":"e","status":"stopping","pid":2}})");
}

TEST_F(StateTest, TheLogKeepsTheLastLinesOfEveryStream) {
  for (int i = 1; i <= 2001; ++i) {
    emit_service_log("s", "e", i % 2 == 0 ? "stderr" : "stdout", "line " + std::to_string(i));
  }
  const auto all = recent_logs("s", std::nullopt);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().text, "line 2");
  EXPECT_EQ(all.back().text, "line 2001");
  EXPECT_EQ(recent_logs("s", 0).size(), 2000u);
  EXPECT_EQ(recent_logs("s", 5000).size(), 2000u);
  const auto last = recent_logs("s", 5);
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last.front().text, "line 1997");
  EXPECT_EQ(payloads("ev:serviceLog").size(), 2001u);

  // Cleared, the buffer starts again with the next line; the status is left alone.
  emit_service_status("s", "e", ServiceState::Running);
  EXPECT_EQ(services_clear_logs("s"), "null");
  EXPECT_EQ(services_logs("s", std::nullopt), "[]");
  emit_service_log("s", "e", "system", "");
  ASSERT_EQ(recent_logs("s", std::nullopt).size(), 1u);
  EXPECT_EQ(recent_logs("s", std::nullopt)[0].text, "");  // an empty line is a line
  EXPECT_TRUE(service_status("s"));
  EXPECT_EQ(services_clear_logs("never-seen"), "null");
  EXPECT_EQ(services_logs("never-seen", 3), "[]");
}

TEST_F(StateTest, EachLineCarriesItsPlaceInItsServicesLogAcrossTheRingAndAClear) {
  for (int i = 1; i <= 2003; ++i) emit_service_log(i % 2 ? "s" : "t", "e", "stdout", "line " + std::to_string(i));
  // 1002 lines of "s", of which the ring keeps the last 1002 (under the limit); 1001 of "t".
  EXPECT_EQ(recent_logs("s", 1).at(0).seq, 1002u);
  EXPECT_EQ(recent_logs("t", 1).at(0).seq, 1001u);
  for (int i = 0; i < 1000; ++i) emit_service_log("s", "e", "stdout", "more");
  const auto kept = recent_logs("s", std::nullopt);
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.front().seq, 3u);  // the first two were dropped
  EXPECT_EQ(kept.back().seq, 2002u);
  // Cleared, the log goes on counting: a reader that still holds older lines tells them apart.
  services_clear_logs("s");
  emit_service_log("s", "e", "system", "after");
  EXPECT_EQ(recent_logs("s", std::nullopt).at(0).seq, 2003u);
  EXPECT_NE(payloads("ev:serviceLog").back().find(R"("seq":2003})"), std::string::npos);
}

TEST_F(StateTest, LogPayloadsCarryTheLineAsIs) {
  const auto before = std::chrono::system_clock::now();
  emit_service_log("s", "e", "stdout", "tab\there \"quoted\"");
  const auto line = recent_logs("s", std::nullopt).at(0);
  EXPECT_GE(line.ts, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_EQ(payloads("ev:serviceLog").at(0),
            R"({"serviceId":"s","envId":"e","ts":)" + std::to_string(line.ts) +
                R"(,"stream":"stdout","text":"tab\there \"quoted\"","seq":1})");
  EXPECT_EQ(services_logs("s", 1), "[" + payloads("ev:serviceLog").at(0) + "]");
}

TEST_F(StateTest, TailLinesOfAFile) {
  const auto file = dir_ / "log.txt";
  write_text(file, "a\r\nb\r\n\r\n");
  EXPECT_EQ(tail_lines(file, 5), "a\nb");
  EXPECT_EQ(tail_lines(file, 1), "b");
  write_text(file, "  \n one\ntwo\r\nthree \n");
  EXPECT_EQ(tail_lines(file, 2), "two\nthree");
  write_text(file, "bad \xff utf-8\n");
  EXPECT_EQ(tail_lines(file, 5), "");
  EXPECT_EQ(tail_lines(dir_ / "missing", 5), "");
}

// What a server wrote to its log from an offset on, of its marked levels: the words of one start.
TEST_F(StateTest, TailLinesFromAnOffset) {
  const auto file = dir_ / "error.log";
  const std::string earlier = "[core:error] an earlier start\n";
  std::string long_log;
  for (int i = 0; i < 20000; ++i) long_log += "[core:notice] line " + std::to_string(i) + "\n";
  std::string two_long_lines(40000, 'a');
  two_long_lines += '\n';
  two_long_lines.append(40000, 'b');
  two_long_lines += '\n';
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    uint64_t from;
    Lines markers;
    Lines tail;
  } cases[] = {
      {"from the offset on", earlier + "[core:error] now\r\n\n[core:notice] done\n", earlier.size(), {},
       {"[core:error] now", "[core:notice] done"}},
      {"marked lines only", earlier + "[core:error] now\n[core:notice] done\n", earlier.size(), {":error]", ":emerg]"},
       {"[core:error] now"}},
      {"an offset past the end: the file was replaced", "[core:error] new\n", 1000, {}, {"[core:error] new"}},
      {"invalid UTF-8 is replaced", earlier + "bad \xff\n", earlier.size(), {}, {"bad \xef\xbf\xbd"}},
      {"only the end of a long log is read, whole lines", long_log, 0, {},
       {"[core:notice] line 19998", "[core:notice] line 19999"}},
      {"nothing after the offset", earlier, earlier.size(), {}, {}},
      {"a line the read cuts is left out", two_long_lines, 0, {}, {std::string(40000, 'b')}},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    EXPECT_EQ(tail_lines(file, 2, c.from, c.markers), c.tail) << c.what;
  }
  EXPECT_EQ(tail_lines(dir_ / "missing", 2, 0, {}), Lines{});
}

}  // namespace
}  // namespace quarvo::process
