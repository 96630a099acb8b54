#pragma once
// What a service consists of at this moment, for the interface: the state it last reported, the
// command lines it was started with, every process of its workers' trees with memory, CPU share
// and listening ports and local sockets, its recent restarts, the ports and sockets its readiness
// probe watches, its own HTTPS port and its data folder. Every call builds a fresh report; nothing is kept between calls.
//
// Locks are taken one after the other, never across a wait: SUPERVISOR to copy the statuses and
// to find the runtime, then the runtime's slots and restarts locks. The process snapshot (at
// least 300 ms) runs on the blocking pool, and only when some worker has a live process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process/snapshot.hpp"
#include "process/state.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

struct CommandInfo {
  std::string label;    // "worker N" (from 1) when the service has several specs, else ""
  std::string command;  // program and arguments joined by single spaces, nothing quoted
  std::string cwd;
};

struct ServiceInspection {
  std::string service_id;
  std::string env_id;
  ServiceState status = ServiceState::Stopped;
  std::optional<std::string> started_at;
  std::optional<std::string> error;
  std::vector<CommandInfo> commands;
  std::vector<ProcessInfo> processes;
  uint64_t memory_bytes = 0;
  float cpu_percent = 0;                // at most 100
  std::vector<uint16_t> listening_ports;  // ascending, each once
  std::vector<std::string> listening_sockets;  // the local sockets of every row, ascending, each once
  uint64_t recent_restarts = 0;         // in the last 60 seconds
  std::vector<uint16_t> ready_ports;    // in spec order, repeats kept
  std::vector<std::string> ready_sockets;  // likewise, of the specs that listen on a local socket
  std::optional<uint16_t> tls_port;
  std::string data_dir;
};

// Fails with "Environment not found", "Service not found" or the text of a snapshot job that
// failed. The snapshot's wait between its readings is `between` (tests shorten it).
runtime::Task<Result<ServiceInspection>> inspect_service(std::string env_id, std::string service_id,
                                                         std::chrono::milliseconds between);
runtime::Task<Result<ServiceInspection>> inspect_service(std::string env_id, std::string service_id);

// The answer of services_inspect: one compact object, every member written (absent values as
// null), in the order of the record's fields (a row's "sockets" after its "ports",
// "listeningSockets" after "listeningPorts", "readySockets" after "readyPorts").
std::string inspection_json(const ServiceInspection& inspection);

// A CPU share as the report writes it: the shortest decimal that reads back as the same float,
// always with a fraction or exponent ("0.0"), null when not finite.
std::string cpu_json(float value);

// Ends the process tree of `pid` when a fresh inspection lists it among the service's processes
// and the pid still names the process listed (same start time), so that a process which ended
// and whose id went to another one is never hit. Fails as inspect_service does, or with "That
// process doesn't belong to this service (it may have just exited)." and then signals nothing.
runtime::Task<Status> kill_service_process(std::string env_id, std::string service_id, uint32_t pid);

}  // namespace quarvo::process
