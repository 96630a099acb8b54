#pragma once
// Starting, watching and stopping services: the supervisor's entry points.
//
// start_service finds the service, refuses to start it twice, has its launch plan built, starts
// one worker per spec with its output captured as log lines, and hands over to a readiness probe
// ("running" once every ready port answers on 127.0.0.1) and to one exit watch per worker. Every
// later failure reaches the interface through the status and the log, not the caller.
//
// Stopping is clean first and forced second: each worker's process tree gets its server's clean
// shutdown signal (SIGINT for PostgreSQL, SIGTERM otherwise), whatever is still alive after the
// escalation time is killed, and after the stop limit the service counts as stopped whatever is
// left. A forced stop kills at once. A stop never fails.
//
// Quitting stops everything the same clean way at once (stop_all_processes_cleanly);
// stop_all_processes, the kill of whatever is still left at the very end, kills at once.
//
// What runs is also in the crash record (process/crash_record.hpp), so that a run that ends
// without stopping its services has them ended by the next one; a start whose port something
// else holds fails before it spawns anything.
//
// All of it runs as tasks on the shared runtime; blocking work (process-tree signals) goes to the
// blocking pool. stop_all_processes is the exception: it kills everything at once on the calling
// thread, for the exit paths.

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

// Fails only with "Service not found". `order` is when the start was asked for
// (runtime::next_order, as the command table numbers commands): a start or stop of the same
// service asked for later and taken up first makes this one do nothing. Without it, the start
// counts as asked for now.
runtime::Task<Status> start_service(std::string env_id, std::string service_id, uint64_t order);
runtime::Task<Status> start_service(std::string env_id, std::string service_id);

// Always succeed; act on the service id alone (the environment id only goes into the events).
// `order` as for start_service.
runtime::Task<Status> stop_service(std::string env_id, std::string service_id, uint64_t order);
runtime::Task<Status> stop_service(std::string env_id, std::string service_id);
runtime::Task<Status> force_stop_service(std::string env_id, std::string service_id, uint64_t order);
runtime::Task<Status> force_stop_service(std::string env_id, std::string service_id);

// Kills every supervised process tree at once and forgets the runtimes, without events and
// without waiting for the exits. Starts still building their plan spawn nothing.
void stop_all_processes();
// What quitting does instead: the runtimes are forgotten likewise, every tree gets its clean
// signal at once, and what hasn't ended after the escalation time (5 s) is killed; a server that
// takes its signal only once it has started (LaunchPlan::stop_waits_for_start) gets it once it
// greets a connection, and its time counts from then. No events; ends when everything has ended
// or the kill has been sent.
runtime::Task<void> stop_all_processes_cleanly();

// By rank, stable: databases and caches ("mysql", "postgres", "redis", "mongodb") first, web
// servers ("nginx", "apache") last, everything else between; equal ranks keep their order.
void sort_by_start_rank(std::vector<records::ServiceConfig>& services);

// Every service of the environment, one after another: databases and caches first, web servers
// last. Fails with "Environment not found" or the first error of start_service.
runtime::Task<Status> start_all_services(std::string env_id);
// The environment's services, and those the supervisor still knows under its id, in reverse
// order: web servers first, the services of one rank together. Always succeeds.
runtime::Task<Status> stop_all_services(std::string env_id);
// Stops the service, then starts it again at once. Fails only as start_service does.
runtime::Task<Status> restart_service(std::string env_id, std::string service_id);

// True while the service has processes or a start of it is under way.
bool service_active(const std::string& service_id);

// The HTTPS port of a web-server service that serves HTTPS itself, while it runs.
std::optional<uint16_t> tls_passthrough_port(const std::string& service_id);

}  // namespace quarvo::process
