#pragma once
// Fallible functions return Result<T>: the value, or the user-facing English sentence that says
// what went wrong.

#include <expected>
#include <string>
#include <utility>

namespace quarvo {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quarvo
