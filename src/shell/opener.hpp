#pragma once
// Opening a URL or a path with the desktop's default program.

#include <string>

#include "util/result.hpp"

namespace quarvo::shell {

// Hands the target to the desktop's opener (xdg-open, found on PATH) without waiting for it.
Status open_with_default_program(const std::string& target);

}  // namespace quarvo::shell
