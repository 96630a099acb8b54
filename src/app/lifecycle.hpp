#pragma once
// The window's close button, the tray icon and its menu, and the shutdown on the shell's exit
// events. All handlers run on the UI thread.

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

// The tray's Quit: every process stopped, then the loop asked to exit with 0.
void quit_sequence(shell::Shell& shell);

// Ends the process at once with `code`, output flushed (the shutdown work has already run).
[[noreturn]] void exit_now(int code);

}  // namespace quarvo::app
