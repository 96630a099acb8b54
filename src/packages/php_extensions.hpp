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

// Whether a module is always on wherever a build's extensions are listed or checked: one of PHP's
// own parts that every build has compiled in and none can leave out (Core, date, hash, json,
// pcre, random, Reflection, SPL, standard, and lexbor and uri of newer releases), or one of the
// modules the product's builds have compiled in (platform::php_extensions_built_in_elsewhere),
// which every php.ini loads where the build ships them apart. Letter case aside.
bool counts_as_built_in(std::string_view module);

// The modules of platform::php_extensions_built_in_elsewhere that the extension names (as
// list_php_extensions gives them, any letter case) hold and `compiled_in` (lower case) doesn't,
// lower case, in that list's order: what a php.ini of the build loads ahead of the chosen ones.
std::vector<std::string> built_in_extension_files(const std::vector<std::string>& names,
                                                  const std::set<std::string>& compiled_in);

// The extension files' names with the extensions built into the binary added (those are present
// without a file), less every module that counts as built in: those are no extensions to choose.
// Sorted and unique as list_php_extensions answers, letter case aside.
std::vector<std::string> with_built_in(std::vector<std::string> files, const std::set<std::string>& built_in);

// The command: a PHP package's extensions as with_built_in lists them (`built_in` asked of its
// binary; none asks nothing), another kind's extension folder as it is, as a JSON array.
runtime::Task<Result<std::string>> packages_php_extensions(std::string catalog_id, BuiltInModules built_in);

}  // namespace quarvo::packages
