#include "app/lifecycle.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/services.hpp"
#include "packages/system.hpp"
#include "core/settings.hpp"
#include "platform/child_process.hpp"
#include "records/env_file.hpp"

namespace quarvo::app {

void on_window_event(shell::Shell& shell, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  // Settings that can't be read don't close the program (and stop every service): the window
  // goes to the tray as by default, and the reason is told.
  const auto settings = core::read_settings();
  if (!settings) {
    std::fprintf(stderr, "[quarvo] %s\n", settings.error().c_str());
    std::fflush(stderr);
  }
  if (settings && !settings->minimize_to_tray) return;  // the close goes ahead
  // Hidden in the tray; where the desktop has no tray host the window is minimised instead, so
  // that it can always be reached again.
  if (shell.has_tray_host()) {
    (void)shell.hide_window(event.label);
  } else {
    (void)shell.minimize_window(event.label);
  }
  event.close_vetoed = true;
}

void on_tray_icon_event(shell::Shell& shell, shell::TrayClick click) {
  if (click == shell::TrayClick::LeftUp) show_main_window(shell);
}

void show_main_window(shell::Shell& shell) {
  if (!shell.has_window("main")) return;
  (void)shell.unminimize_window("main");
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

void on_tray_menu_event(shell::Shell& shell, const std::string& id) {
  if (id == "show") {
    show_main_window(shell);
  } else if (id == "start_all") {
    // Refused (dropped) once the program is quitting.
    (void)running_tasks()->start(tray_start_all(), "Start all");
  } else if (id == "stop_all") {
    (void)running_tasks()->start(tray_stop_all(), "Stop all");
  } else if (id == "quit") {
    quit_sequence(shell);
  }
}

namespace {

runtime::Task<void> for_each_environment(bool start) {
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) {
    std::fprintf(stderr, "[quarvo] %s\n", envs.error().c_str());
    std::fflush(stderr);
    co_return;
  }
  Supervisor& supervisor = *services().supervisor;
  for (const auto& env : *envs) {
    // Errors are dropped: the next environment follows.
    if (start) {
      (void)co_await supervisor.start_all_services(env.id);
    } else {
      (void)co_await supervisor.stop_all_services(env.id);
    }
  }
}

}  // namespace

runtime::Task<void> tray_start_all() { return for_each_environment(true); }
runtime::Task<void> tray_stop_all() { return for_each_environment(false); }

void exit_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

namespace {

std::mutex TASKS_LOCK;
std::shared_ptr<runtime::TaskGroup> TASKS = runtime::TaskGroup::create();
std::atomic<std::chrono::milliseconds::rep> QUIT_WAIT_MS{10'000};

// The steps after the wait, on the UI thread.
void finish_quit(shell::Shell& shell, bool stop_processes) {
  if (stop_processes) {
    Services& parts = services();
    parts.supervisor->stop_all_processes();
    parts.tools->stop_phpmyadmin();
    parts.tools->stop_mailpit();
  }
  if (!shell.request_exit(0)) exit_now(0);
}

runtime::Task<void> stop_cleanly_then_set(std::shared_ptr<runtime::Event> done) {
  const runtime::SetAtEnd set(std::move(done));
  co_await services().supervisor->stop_all_processes_cleanly();
}

// The services are asked to shut down cleanly at once, beside the wait for the tasks, so that a
// database closes its files while the tasks end and a slow task takes nothing of its time; what a
// task started after all while it ended gets the same clean stop after the wait.
runtime::Task<void> wait_then_finish(shell::Shell& shell, std::shared_ptr<runtime::TaskGroup> tasks,
                                     std::chrono::milliseconds limit, bool stop_processes, bool tasks_ran) {
  auto stopped = runtime::Event::create();
  runtime::spawn(stop_cleanly_then_set(stopped), "quit: stopping the services");
  const bool idle = co_await tasks->wait_idle(limit);
  if (!idle) {
    std::fprintf(stderr, "[quarvo] quitting while %zu tasks still run\n", tasks->running());
  }
  co_await stopped->wait();
  if (tasks_ran) co_await services().supervisor->stop_all_processes_cleanly();
  shell.post_to_ui([&shell, stop_processes] { finish_quit(shell, stop_processes); });
}

void begin_quit(shell::Shell& shell, bool stop_processes) {
  auto tasks = running_tasks();
  // The group's closing marks the quit: it runs once.
  if (tasks->closed()) return;
  tasks->close();
  // A listing of the catalogue that is asking the system's programs their versions ends now.
  packages::stop_version_questions();
  const bool tasks_ran = tasks->running() > 0;
  tasks->stop_all();
  const std::chrono::milliseconds limit(QUIT_WAIT_MS.load());
  runtime::spawn(wait_then_finish(shell, tasks, limit, stop_processes, tasks_ran), "quit");
}

// Closes the group and stops its tasks, asks every service to shut down cleanly beside the wait
// for the tasks (up to the quit's limit), and waits for both, here. Once the group is closed (a
// quit sequence ran, or an earlier exit event) its tasks have been waited for already, and only
// the clean stop runs (it finds nothing left after a quit sequence).
void stop_tasks_and_services_cleanly() {
  auto tasks = running_tasks();
  const bool first = !tasks->closed();
  bool tasks_ran = false;
  if (first) {
    tasks->close();
    packages::stop_version_questions();
    tasks_ran = tasks->running() > 0;
    tasks->stop_all();
  }
  auto cleanly = runtime::spawn_future(services().supervisor->stop_all_processes_cleanly());
  if (tasks_ran) {
    auto idle = runtime::spawn_future(tasks->wait_idle(std::chrono::milliseconds(QUIT_WAIT_MS.load())));
    if (!idle.get()) std::fprintf(stderr, "[quarvo] quitting while %zu tasks still run\n", tasks->running());
  }
  cleanly.get();
  if (tasks_ran) runtime::spawn_future(services().supervisor->stop_all_processes_cleanly()).get();
}

}  // namespace

std::shared_ptr<runtime::TaskGroup> running_tasks() {
  std::lock_guard hold(TASKS_LOCK);
  return TASKS;
}

void set_running_tasks(std::shared_ptr<runtime::TaskGroup> group) {
  std::lock_guard hold(TASKS_LOCK);
  TASKS = std::move(group);
}

void set_quit_wait_limit(std::chrono::milliseconds limit) { QUIT_WAIT_MS.store(limit.count()); }

void quit_sequence(shell::Shell& shell) { begin_quit(shell, true); }

void quit_on_command(shell::Shell& shell) { begin_quit(shell, false); }

void on_run_event(shell::Shell&, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested && event.kind != shell::RunEventKind::Exit) {
    return;
  }
  // Every road to the exit (the end of the headless input, the last window closed) stops the
  // running tasks and the services side by side, as the quit sequence does; after a quit
  // sequence there is nothing left to wait for. Runs for the exit request and again for the exit
  // itself; the second pass finds nothing left. The services are asked to end cleanly first; only
  // what outlasts that is killed.
  stop_tasks_and_services_cleanly();
  Services& parts = services();
  parts.supervisor->stop_all_processes();
  parts.terminals->close_all_sessions();
  parts.tools->stop_phpmyadmin();
  parts.tools->stop_mailpit();
  // Last, what is left of them: a daemon that left its service's session and cleared its
  // environment, a process a stop didn't reach. What the program handed over to the user (an
  // opened browser or editor) and the window's own processes stay.
  if (const size_t ended = platform::end_left_children(); ended > 0) {
    std::fprintf(stderr, "[quarvo] ended %zu process%s that services, tools or terminals left running\n", ended,
                 ended == 1 ? "" : "es");
    std::fflush(stderr);
  }
  // Their sockets go with them (a killed run's are replaced by the next one's servers).
  records::remove_socket_folder();
}

}  // namespace quarvo::app
