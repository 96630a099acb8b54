#pragma once
// The extensions a PHP package carries: the libraries in the "ext" folder beside its executable,
// named as platform::php_extension_name reads them ("<name>.so" here, "php_<name>.dll" in
// Windows builds). The server configuration lists them the same way for php.ini.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// The extension names in `php_folder`/ext, sorted by their ASCII-lower-cased names (stable),
// duplicates dropped. A missing or unreadable folder gives none. Blocking; never fails.
std::vector<std::string> list_php_extensions(const std::filesystem::path& php_folder);

// The extensions of an installed package; "Package {} isn't installed. Install it from
// Packages." when it has no installed executable. Blocking.
Result<std::vector<std::string>> list_php_extensions_of_package(std::string_view catalog_id);

// The command: the names as a JSON array.
runtime::Task<Result<std::string>> packages_php_extensions(std::string catalog_id);

}  // namespace quarvo::packages
