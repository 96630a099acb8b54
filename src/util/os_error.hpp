#pragma once
// The operating system's text for an error code, in the form "<message> (os error N)".

#include <string>
#include <system_error>

namespace quarvo::util {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace quarvo::util
