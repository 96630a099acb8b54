#pragma once
// PATH lists: the folders of a PATH text and the text of a list of folders, by the rules of each
// separator (':' here, ';' on Windows, where a folder between double quotes may hold ';').

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::platform {

// The separator of a PATH list on this platform.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// The folders of a PATH text, in order, duplicates and empty entries kept. An empty text has no
// folders. With ';' (Windows) a part between double quotes may hold ';' and loses its quotes.
std::vector<std::string> split_path_list(std::string_view text, char separator = kPathListSeparator);

// The PATH text of the folders. With ':' a folder holding ':' can't be listed and is left out.
// With ';' a folder holding ';' is written between double quotes, and a folder holding a double
// quote fails the whole list with "path segment contains `\"`".
Result<std::string> join_path_list(const std::vector<std::string>& folders, char separator = kPathListSeparator);

}  // namespace quarvo::platform
