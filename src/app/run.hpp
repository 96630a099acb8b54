#pragma once

namespace quarvo::app {

// Assembles and runs the program; returns the process exit code.
int run(int argc, char** argv);

}  // namespace quarvo::app
