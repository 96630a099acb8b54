#pragma once
// How executables are named on disk. The catalogue names every executable the Windows way
// ("php.exe", "bin/httpd.exe"); this platform's file for such a name is found here.

#include <optional>
#include <string>
#include <string_view>

namespace quarvo::platform {

// The file to look for on disk for an executable named `name` (a bare name or a relative path
// with "/" separators). Windows keeps the name as it is; POSIX drops a trailing ".exe" (in any
// letter case) when a file name is left before it.
std::string executable_file_name(std::string_view name);

// The variable that holds the program search path, and the separator of its folders. Windows
// names it "Path" and matches variable names in any letter case; POSIX names it "PATH" exactly.
#ifdef _WIN32
inline constexpr std::string_view kSearchPathVariable = "Path";
inline constexpr char kSearchPathSeparator = ';';
inline constexpr bool kVariableNamesIgnoreCase = true;
#else
inline constexpr std::string_view kSearchPathVariable = "PATH";
inline constexpr char kSearchPathSeparator = ':';
inline constexpr bool kVariableNamesIgnoreCase = false;
#endif

}  // namespace quarvo::platform

namespace quarvo::platform {

// The extension name a file of a PHP build's extension folder provides, or none when the file is
// no extension. Windows builds name them "php_<name>.dll"; builds here "<name>.so". The name keeps
// the file's letter case and may be empty ("php_.dll").
std::optional<std::string> php_extension_name(std::string_view file_name);

}  // namespace quarvo::platform
