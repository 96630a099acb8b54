#pragma once
// How executables are named on disk. The catalogue names every executable the Windows way
// ("php.exe", "bin/httpd.exe"); this platform's file for such a name is found here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo::platform {

// The file to look for on disk for an executable named `name` (a bare name or a relative path
// with "/" separators). Windows keeps the name as it is; POSIX drops a trailing ".exe" (in any
// letter case) when a file name is left before it.
std::string executable_file_name(std::string_view name);

// The files that may hold that executable, in the order to try them: executable_file_name's,
// and where this platform's builds name a program otherwise, that name first. Debian's Apache is
// "apache2", so "bin/httpd.exe" is looked for as "bin/apache2", then "bin/httpd".
std::vector<std::string> executable_file_names(std::string_view name);

// How Visual Studio Code lies on disk here: the editor's program inside its installation folder,
// the command its installer puts on PATH (in the installation's "bin" folder), and whether that
// command may itself be run to start the editor without a console (on Windows it is a batch file
// that would open one).
struct EditorFiles {
  std::string_view program;
  std::string_view command;
  bool command_starts_editor;
};
EditorFiles vscode_files();

// What the terminal's shells are called here: on Windows "Git Bash" and "Command Prompt"; here
// bash is the system's own "Bash" and the user's own shell "Shell".
struct ShellTitles {
  std::string_view bash;
  std::string_view user_shell;
};
ShellTitles shell_titles();

// The variable that holds the program search path (its separator is path_list.hpp's). Windows
// names it "Path" and matches variable names in any letter case; POSIX names it "PATH" exactly.
#ifdef _WIN32
inline constexpr std::string_view kSearchPathVariable = "Path";
inline constexpr bool kVariableNamesIgnoreCase = true;
#else
inline constexpr std::string_view kSearchPathVariable = "PATH";
inline constexpr bool kVariableNamesIgnoreCase = false;
#endif

}  // namespace quarvo::platform

namespace quarvo::platform {

// The extension name a file of a PHP build's extension folder provides, or none when the file is
// no extension. Windows builds name them "php_<name>.dll"; builds here "<name>.so". The name keeps
// the file's letter case and may be empty ("php_.dll").
std::optional<std::string> php_extension_name(std::string_view file_name);

}  // namespace quarvo::platform

namespace quarvo::platform {

// True when a DLL of the Microsoft Visual C++ runtime that Windows builds of Apache need
// (vcruntime140.dll, vcruntime140_1.dll, msvcp140.dll) is missing from the system folder. Builds
// of other platforms need no such runtime: always false there.
bool vc_runtime_missing();

}  // namespace quarvo::platform
