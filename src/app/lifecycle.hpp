#pragma once
// The window's close button, the tray icon and its menu, the quit sequence, and the shutdown on
// the shell's exit events. All handlers run on the UI thread.

#include <chrono>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace quarvo::app {

void on_window_event(shell::Shell& shell, shell::WindowEvent& event);
void on_tray_icon_event(shell::Shell& shell, shell::TrayClick click);
void show_main_window(shell::Shell& shell);
void on_tray_menu_event(shell::Shell& shell, const std::string& id);
void on_run_event(shell::Shell& shell, const shell::RunEvent& event);

// Starts (stops) the services of every environment, one environment after another.
runtime::Task<void> tray_start_all();
runtime::Task<void> tray_stop_all();

// The program's running work: every task command (the command table is built with this group),
// the start-up task and the tray's tasks run in it, so that quitting can refuse new work, stop
// what runs and wait for it. Tests install a fresh group of their own.
std::shared_ptr<runtime::TaskGroup> running_tasks();
void set_running_tasks(std::shared_ptr<runtime::TaskGroup> group);

// How long quitting waits for the running tasks to end after stopping them (10 s; tests shorten
// it). When it passes, the program quits anyway and says on standard error how many still ran.
void set_quit_wait_limit(std::chrono::milliseconds limit);

// The quit sequence, the same for the tray's Quit and the quit signals (SIGTERM, SIGINT,
// SIGHUP): the running tasks are refused new work, stopped and waited for (up to the quit's wait
// limit), and at once, beside that wait, every service is asked to shut down cleanly, all at
// once, with its ordinary stop's signal, and what hasn't ended after 5 s is killed (a database
// still starting up gets those 5 s once it is up); then phpMyAdmin and Mailpit are stopped and
// the loop is asked to exit with 0. It runs once: a second call while it runs does nothing. The
// waiting happens on the runtime; the steps around it on the UI thread. The exit events stop the
// tasks and the services the same way when the program ends by another road (system_quit, the
// end of the input, the last window closed).
void quit_sequence(shell::Shell& shell);
// The same for system_quit, which leaves the kill of what is left, the shared tools and the
// terminals to the exit events.
void quit_on_command(shell::Shell& shell);

// Ends the process at once with `code`, output flushed (the shutdown work has already run).
[[noreturn]] void exit_now(int code);

}  // namespace quarvo::app
