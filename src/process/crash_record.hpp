#pragma once
// The crash record: every process this run has started for a service (its workers and the
// databases' initialisation tools) and for the shared tools (Mailpit, phpMyAdmin's server), by
// pid, start mark and the mark of its tree (platform/child_process.hpp), in "processes.json" in
// the data root. A process is recorded before its start is reported (a start whose row can't be
// written fails) and forgotten once its exit has been collected, so when the program ends
// without stopping them (killed, crashed, a hard log-out) the next run finds what is still
// running and ends it, the way a stop ends it, before it starts anything. The supervisor's
// runtime records stay in memory as they are: the file is read only at start-up.
//
// Each row names the run that wrote it (its pid and start mark) and the boot of the system it
// ran in: pids and start marks name a process only within one boot, so the rows of another boot
// are dropped without signalling anything. A row without a boot id (written by a Quarvo from
// before boot ids, which an update replaced while its services ran) counts as this boot's when
// the file was written since this boot began. A run rewrites only its own rows; the start-up ends
// the processes of runs that are over and keeps the rows of those it couldn't end, for the next
// start. Writes replace the whole file (temporary file beside it, then a rename); they run on the
// blocking pool. While the data root is unset nothing is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

inline constexpr std::string_view kCrashRecordFile = "processes.json";

struct RecordedProcess {
  std::string service_id;
  std::string env_id;
  uint32_t pid = 0;
  uint64_t start_mark = 0;
  platform::TreeSignal clean_stop = platform::TreeSignal::Terminate;  // what ends it cleanly
  std::string tree_mark;  // platform::ChildTree::mark (empty: only its session counts)
  bool operator==(const RecordedProcess&) const = default;
};

// Adds a process of this run to the record, or takes one out (by pid and mark). Neither writes
// the file; save_crash_record does.
void record_process(RecordedProcess process);
void forget_process(uint32_t pid, uint64_t start_mark);

// Writes the record as it is now, on the blocking pool (the blocking form on the calling thread).
// A write that a later one has overtaken does nothing and answers as that one did. The error
// names the file and the system's text; it is also one line on standard error.
runtime::Task<Status> save_crash_record();
Status save_crash_record_blocking();

// At start-up: reads the record, ends every process of a run of this boot that is over and still
// runs with its recorded start mark, with its tree (its clean signal, then a kill after the
// escalation time of process::Timings, then a wait of up to two seconds for it to be gone, so
// that its ports are free), and writes the record without those runs' rows but for the processes
// that outlived even the kill; rows of another boot are dropped unsignalled. One line on standard
// error tells what was ended. Every start of a service or shared tool waits for this to finish
// (wait_for_left_overs).
void begin_ending_left_over_processes();
runtime::Task<void> end_left_over_processes();
// Ends at once unless begin_ending_left_over_processes is still at work.
runtime::Task<void> wait_for_left_overs();

namespace detail {

struct CrashRow {
  uint32_t run_pid = 0;       // the run that started the process
  uint64_t run_start_mark = 0;
  RecordedProcess process;
  std::string boot_id;        // platform::boot_id of the run's boot (empty: unknown)
  bool operator==(const CrashRow&) const = default;
};

// The file's rows; a file that isn't a list of such rows is an error (and is replaced whole at
// the next write).
Result<std::vector<CrashRow>> parse_crash_record(std::string_view text);
std::string render_crash_record(const std::vector<CrashRow>& rows);

}  // namespace detail

}  // namespace quarvo::process
