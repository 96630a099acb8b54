#include "process/crash_record.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "process/timings.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

using detail::CrashRow;

namespace {

using Clock = std::chrono::steady_clock;
using Run = std::pair<uint32_t, uint64_t>;  // a run of the program: its pid and start mark

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kGoneAfterKill = std::chrono::seconds(2);

// This run, as its rows name it.
Run this_run() {
  static const Run run = [] {
    const auto pid = static_cast<uint32_t>(platform::current_pid());
    return Run{pid, platform::process_start_mark(pid).value_or(0)};
  }();
  return run;
}

bool run_is_over(const Run& run) {
  if (run == this_run()) return false;
  return platform::process_start_mark(run.first) != std::optional<uint64_t>(run.second);
}

const std::string& this_boot() {
  static const std::string boot = platform::boot_id().value_or("");
  return boot;
}

// A row of an earlier run, as the start-up keeps it for the next start.
using RowKey = std::tuple<uint32_t, uint64_t, uint32_t, uint64_t>;  // run, process
RowKey key_of(const CrashRow& r) { return {r.run_pid, r.run_start_mark, r.process.pid, r.process.start_mark}; }

struct CrashRecordState {
  std::mutex lock;
  std::vector<RecordedProcess> mine;  // this run's processes
  std::set<Run> ended_runs;           // runs whose rows the next write drops...
  std::set<RowKey> kept_rows;         // ...but for these, whose processes outlived the kill
  std::set<std::string> ended_boots;  // boots whose rows the next write drops
  uint64_t generation = 0;            // one more at every change
  // Held by the writer only, on the blocking pool: writes go out in the order of their snapshots.
  std::mutex file_lock;
  uint64_t written = 0;  // the generation the file holds (under file_lock)
  Status written_status;  // how that write went
  std::mutex gate_lock;
  std::shared_ptr<runtime::Event> gate;  // set once the start-up has ended what earlier runs left
};
// Never destroyed: exit watches may still write while a program that returns from main destroys
// its statics.
CrashRecordState& CRASH_RECORD = *new CrashRecordState();

std::filesystem::path record_path() { return core::data_root() / kCrashRecordFile; }

std::vector<CrashRow> read_rows(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return {};
  auto rows = detail::parse_crash_record(*text);
  if (!rows) return {};  // damaged: replaced by the next write
  return std::move(*rows);
}

Result<platform::TreeSignal> read_stop_signal(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return fail(std::move(text.error()));
  if (*text == "interrupt") return platform::TreeSignal::Interrupt;
  if (*text == "terminate") return platform::TreeSignal::Terminate;
  return fail(json::unknown_variant(*text, {"interrupt", "terminate"}));
}

std::string_view stop_signal_name(platform::TreeSignal signal) {
  return signal == platform::TreeSignal::Interrupt ? "interrupt" : "terminate";
}

Status write_now() {
  std::lock_guard file(CRASH_RECORD.file_lock);
  std::vector<RecordedProcess> mine;
  std::set<Run> ended;
  std::set<RowKey> kept;
  std::set<std::string> ended_boots;
  uint64_t generation = 0;
  {
    std::lock_guard hold(CRASH_RECORD.lock);
    mine = CRASH_RECORD.mine;
    ended = CRASH_RECORD.ended_runs;
    kept = CRASH_RECORD.kept_rows;
    ended_boots = CRASH_RECORD.ended_boots;
    generation = CRASH_RECORD.generation;
  }
  if (generation <= CRASH_RECORD.written) return CRASH_RECORD.written_status;
  if (core::data_root().empty()) return {};
  const auto path = record_path();
  const Run me = this_run();
  // Other runs' rows stay as they are (a run that is over keeps them until a start-up ends its
  // processes); this run's are replaced by what it knows now.
  std::vector<CrashRow> rows = read_rows(path);
  std::erase_if(rows, [&](const CrashRow& r) {
    const Run run{r.run_pid, r.run_start_mark};
    if (ended_boots.contains(r.boot_id)) return true;
    return run == me || (ended.contains(run) && !kept.contains(key_of(r)));
  });
  for (auto& p : mine) rows.push_back(CrashRow{me.first, me.second, std::move(p), this_boot()});
  Status written;
  if (rows.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  } else {
    written = platform::replace_file(path, platform::pid_temp_path(path), detail::render_crash_record(rows));
  }
  if (!written) {
    std::fprintf(stderr, "[quarvo] couldn't write %s: %s\n", path.string().c_str(), written.error().c_str());
    std::fflush(stderr);
    written = fail(fmt::format("Couldn't write {}, where Quarvo records the processes it runs: {}", path.string(),
                               written.error()));
  }
  CRASH_RECORD.written = generation;
  CRASH_RECORD.written_status = written;
  return written;
}

// Of the processes given, those whose tree still runs. Blocking.
std::vector<RecordedProcess> still_running(const std::vector<RecordedProcess>& processes) {
  std::vector<RecordedProcess> out;
  for (const auto& p : processes) {
    if (platform::left_over_tree_size(p.pid, p.start_mark, p.tree_mark) > 0) out.push_back(p);
  }
  return out;
}

// Waits until none of them runs or the deadline has passed; those that still run.
runtime::Task<std::vector<RecordedProcess>> wait_gone(std::vector<RecordedProcess> processes, Clock::time_point deadline) {
  for (;;) {
    auto check = [processes] { return still_running(processes); };
    processes = co_await runtime::run_blocking(std::move(check));
    if (processes.empty() || Clock::now() >= deadline) co_return processes;
    co_await runtime::sleep_for(kPoll);
  }
}

runtime::Task<void> signal_all(std::vector<RecordedProcess> processes, bool kill) {
  auto job = [processes = std::move(processes), kill] {
    for (const auto& p : processes) {
      platform::signal_left_over_tree(p.pid, p.start_mark, p.tree_mark,
                                      kill ? platform::TreeSignal::Kill : p.clean_stop);
    }
  };
  co_await runtime::run_blocking(std::move(job));
}

runtime::Task<void> end_then_open(std::shared_ptr<runtime::Event> gate) {
  // However it ends, the starts waiting for it go on.
  const runtime::SetAtEnd open(std::move(gate));
  co_await end_left_over_processes();
}

}  // namespace

void record_process(RecordedProcess process) {
  std::lock_guard hold(CRASH_RECORD.lock);
  CRASH_RECORD.mine.push_back(std::move(process));
  ++CRASH_RECORD.generation;
}

void forget_process(uint32_t pid, uint64_t start_mark) {
  std::lock_guard hold(CRASH_RECORD.lock);
  const auto removed = std::erase_if(CRASH_RECORD.mine, [&](const RecordedProcess& p) {
    return p.pid == pid && p.start_mark == start_mark;
  });
  if (removed > 0) ++CRASH_RECORD.generation;
}

runtime::Task<Status> save_crash_record() {
  auto job = [] { return write_now(); };
  co_return co_await runtime::run_blocking(std::move(job));
}

Status save_crash_record_blocking() { return write_now(); }

runtime::Task<void> end_left_over_processes() {
  struct Record {
    std::vector<CrashRow> rows;
    bool written_this_boot = false;
  };
  auto read = []() -> Record {
    if (core::data_root().empty()) return {};
    const auto path = record_path();
    Record out{read_rows(path), false};
    const auto file = platform::file_identity(path);
    const auto boot = platform::boot_time();
    if (file && boot) {
      const auto written = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(file->modified_ns)));
      out.written_this_boot = written >= *boot;
    }
    return out;
  };
  const Record record = co_await runtime::run_blocking(std::move(read));
  std::set<Run> over;
  std::set<std::string> other_boots;
  std::vector<CrashRow> left;
  for (const auto& r : record.rows) {
    // A pid and start mark of another boot may name any process of this one. A row without a boot
    // id (an older Quarvo's, which wrote none) is of this boot when the file was written since the
    // boot began: its processes may still run, and each is compared with its start mark before
    // anything is signalled.
    const bool this_boots = r.boot_id == this_boot() || (r.boot_id.empty() && record.written_this_boot);
    if (!this_boots) {
      other_boots.insert(r.boot_id);
      continue;
    }
    const Run run{r.run_pid, r.run_start_mark};
    if (!over.contains(run) && !run_is_over(run)) continue;
    over.insert(run);
    left.push_back(r);
  }
  if (over.empty() && other_boots.empty()) co_return;

  std::vector<RecordedProcess> processes;
  for (const auto& r : left) processes.push_back(r.process);
  auto live_job = [processes] { return still_running(processes); };
  auto live = co_await runtime::run_blocking(std::move(live_job));
  const size_t found = live.size();
  std::vector<RecordedProcess> survivors;
  if (!live.empty()) {
    co_await signal_all(live, false);
    survivors = co_await wait_gone(std::move(live), Clock::now() + timings().escalation);
    if (!survivors.empty()) {
      co_await signal_all(survivors, true);
      survivors = co_await wait_gone(std::move(survivors), Clock::now() + kGoneAfterKill);
    }
  }
  {
    std::lock_guard hold(CRASH_RECORD.lock);
    CRASH_RECORD.ended_runs.insert(over.begin(), over.end());
    CRASH_RECORD.ended_boots.insert(other_boots.begin(), other_boots.end());
    // What outlived even the kill stays on record: the next start tries again.
    for (const auto& r : left) {
      if (std::find(survivors.begin(), survivors.end(), r.process) != survivors.end()) {
        CRASH_RECORD.kept_rows.insert(key_of(r));
      } else {
        CRASH_RECORD.kept_rows.erase(key_of(r));
      }
    }
    ++CRASH_RECORD.generation;
  }
  (void)co_await save_crash_record();
  if (found == 0) co_return;
  // Services' processes and the shared tools' alike.
  std::string line = fmt::format("[quarvo] ended {} process{} that an earlier run of Quarvo left running", found,
                                 found == 1 ? "" : "es");
  if (!survivors.empty()) line += fmt::format("; {} could not be ended", survivors.size());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void begin_ending_left_over_processes() {
  auto gate = runtime::Event::create();
  {
    std::lock_guard hold(CRASH_RECORD.gate_lock);
    CRASH_RECORD.gate = gate;
  }
  runtime::spawn(end_then_open(std::move(gate)), "ending what an earlier run left running");
}

runtime::Task<void> wait_for_left_overs() {
  std::shared_ptr<runtime::Event> gate;
  {
    std::lock_guard hold(CRASH_RECORD.gate_lock);
    gate = CRASH_RECORD.gate;
  }
  if (!gate || gate->is_set()) co_return;
  co_await gate->wait();
}

namespace detail {

Result<std::vector<CrashRow>> parse_crash_record(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return json::read_list(*doc, [](const json::Value& v) -> Result<CrashRow> {
    CrashRow row;
    auto r = json::read_struct(v, "CrashRow",
                               {
                                   json::required("runPid", row.run_pid, json::read_u32),
                                   json::required("runStartMark", row.run_start_mark, json::read_u64),
                                   json::required("serviceId", row.process.service_id, json::read_string),
                                   json::required("envId", row.process.env_id, json::read_string),
                                   json::required("pid", row.process.pid, json::read_u32),
                                   json::required("startMark", row.process.start_mark, json::read_u64),
                                   json::required("stopSignal", row.process.clean_stop, read_stop_signal),
                                   json::defaulted("treeMark", row.process.tree_mark, json::read_string),
                                   json::defaulted("bootId", row.boot_id, json::read_string),
                               });
    if (!r) return fail(std::move(r.error()));
    return row;
  });
}

std::string render_crash_record(const std::vector<CrashRow>& rows) {
  json::Ordered doc = json::Ordered::array();
  for (const auto& r : rows) {
    json::Ordered row = json::Ordered::object();
    row["runPid"] = r.run_pid;
    row["runStartMark"] = r.run_start_mark;
    row["serviceId"] = r.process.service_id;
    row["envId"] = r.process.env_id;
    row["pid"] = r.process.pid;
    row["startMark"] = r.process.start_mark;
    row["stopSignal"] = std::string(stop_signal_name(r.process.clean_stop));
    if (!r.process.tree_mark.empty()) row["treeMark"] = r.process.tree_mark;
    if (!r.boot_id.empty()) row["bootId"] = r.boot_id;
    doc.push_back(std::move(row));
  }
  return json::pretty(doc);
}

}  // namespace detail

}  // namespace quarvo::process
