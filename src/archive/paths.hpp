#pragma once
// Entry paths of archives, read by Windows' path rules (the rules of the product's platform, kept
// on every platform so that an archive unpacks the same everywhere): "/" and "\" both separate
// names; a drive ("C:"), a share ("\\server\share") or a device form may only stand first; a
// separator at the start is a root; "." is the current folder and ".." the parent.
//
// An entry whose path has a prefix, a root or a parent part anywhere is never unpacked: such a
// path could name a place outside the destination ("zip slip"), and ".." is refused even where it
// would stay inside, so that no name depends on an earlier one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo::archive {

// The path's names after the first `n` are dropped, or none when the entry must be skipped: a
// prefix, root or parent part anywhere, or no name left. "." parts are passed over; repeated and
// trailing separators add nothing.
std::optional<std::vector<std::string>> stripped_names(std::string_view path, uint32_t n);

// The same names joined with "/".
std::optional<std::string> strip_components(std::string_view path, uint32_t n);

}  // namespace quarvo::archive
