#pragma once
// Puts the program together: lower subsystems declare the hooks they need of higher ones, and
// this is where each hook gets its implementation. Called once at start, before any command runs.

namespace quarvo::app {

void install_subsystems();

}  // namespace quarvo::app
