#include "app/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/services.hpp"
#include "core/settings.hpp"
#include "records/env_file.hpp"

namespace quarvo::app {

void on_window_event(shell::Shell& shell, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (!core::load_settings().minimize_to_tray) return;  // the close goes ahead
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
    runtime::spawn(tray_start_all(), "Start all");
  } else if (id == "stop_all") {
    runtime::spawn(tray_stop_all(), "Stop all");
  } else if (id == "quit") {
    quit_sequence(shell);
  }
}

namespace {

runtime::Task<void> for_each_environment(bool start) {
  const auto envs = records::load_envs(records::envs_path());
  if (!envs) co_return;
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

void quit_sequence(shell::Shell& shell) {
  Services& parts = services();
  parts.supervisor->stop_all_processes();
  parts.tools->stop_phpmyadmin();
  parts.tools->stop_mailpit();
  if (!shell.request_exit(0)) exit_now(0);
}

void on_run_event(shell::Shell&, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested && event.kind != shell::RunEventKind::Exit) {
    return;
  }
  // Runs for the exit request and again for the exit itself; the second pass finds nothing left.
  Services& parts = services();
  parts.supervisor->stop_all_processes();
  parts.terminals->close_all_sessions();
  parts.tools->stop_phpmyadmin();
  parts.tools->stop_mailpit();
}

}  // namespace quarvo::app
