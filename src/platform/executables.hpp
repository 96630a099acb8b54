#pragma once
// How executables are named on disk. The catalogue names every executable the Windows way
// ("php.exe", "bin/httpd.exe"); this platform's file for such a name is found here.

#include <string>
#include <string_view>

namespace quarvo::platform {

// The file to look for on disk for an executable named `name` (a bare name or a relative path
// with "/" separators). Windows keeps the name as it is; POSIX drops a trailing ".exe" (in any
// letter case) when a file name is left before it.
std::string executable_file_name(std::string_view name);

}  // namespace quarvo::platform
