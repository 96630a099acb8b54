#pragma once
// The extensions a PHP package carries: the libraries in the "ext" folder beside its executable,
// named as platform::php_extension_name reads them ("<name>.so" here, "php_<name>.dll" in
// Windows builds). The server configuration lists them the same way for php.ini.

#include <filesystem>
#include <functional>
#include <set>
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

// The modules built into the PHP binary at a path, lower case (`php -m`, asked by the server
// configuration, which lies above this folder).
using BuiltInModules = std::function<std::set<std::string>(const std::filesystem::path& php)>;

// The extension files' names with the extensions built into the binary added: those are present
// without a file. PHP's own parts that every build has built in and none can leave out (Core,
// date, hash, json, pcre, random, Reflection, SPL, standard, and lexbor and uri of newer
// releases) are no extensions to choose and stay out. Sorted and unique as list_php_extensions
// answers, letter case aside.
std::vector<std::string> with_built_in(std::vector<std::string> files, const std::set<std::string>& built_in);

// The command: the package's extensions, built-in ones included, as a JSON array.
runtime::Task<Result<std::string>> packages_php_extensions(std::string catalog_id, BuiltInModules built_in);

}  // namespace quarvo::packages
