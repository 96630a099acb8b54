#pragma once
// The temporary folders of the tests: each is named after the process that made it (its pid and
// its start mark), so that the folders of a test process that is gone (killed by ctest's time
// limit, crashed) are known as left behind and swept, by ctest's fixture before the suite and
// after it (quarvo_sweep_test_folders), whichever binary or language made them.

#include <filesystem>
#include <string>
#include <vector>

namespace quarvo::testing {

// "quarvo-test-<pid>.<start mark>-": the beginning of the name of every folder this process makes
// in the shared temporary folder (the start mark is its start time in ticks after boot, field 22
// of /proc/<pid>/stat, so that a reused pid names another process).
std::string test_folder_prefix();

// Removes a folder with everything in it, giving back the write access that a test took from
// folders inside it first. Errors are ignored.
void remove_test_folder(const std::filesystem::path& folder);

// Removes, in `base`, every quarvo-test-<pid>.<start mark>-* folder whose process is gone (no such
// pid, or one that started at another moment); folders of live processes, of other users that
// can't be removed and names of any other form stay. Answers the folders removed.
std::vector<std::filesystem::path> sweep_left_test_folders(const std::filesystem::path& base);

}  // namespace quarvo::testing
