#pragma once
// Programs run as a second local user of the machine (nobody), for the servers tests that show
// what another user can and can't reach of a Quarvo run by the tests' own user.
//
// Only a process that is root can start a program as another user, and the servers tests' main
// drops to the test user before anything runs. So that main, when started as root (as `make
// test` in CI is), first forks a helper that stays root (start_second_user_runner): it reads one
// request at a time from its end of a socket pair (a program, its arguments, its input), starts
// the program through setpriv as nobody (never as anyone else) and answers what it printed and
// how it ended. It ends with the test process. Started by anyone else, there is no helper, and
// the tests that need one skip, saying why.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace quarvo::testing {

// Called by the servers tests' main while it is still root, before it drops to the test user.
// Does nothing when the process isn't root.
void start_second_user_runner();

// Whether start_second_user_runner started a helper.
bool second_user_available();

// The reason given when a test skips for want of a helper.
inline constexpr const char* kNoSecondUser =
    "No second user: the servers tests start programs as nobody only when their binary is started as root (as "
    "make test does in CI).";

// Runs `program` with `args` as nobody (group nogroup, no other groups), in "/", with a fresh
// environment of setpriv's (HOME, USER, PATH...) and `env` added; `input` on its standard input.
// None without a helper.
std::optional<ProcessResult> run_as_second_user(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, const std::string& input = "",
                                                const std::map<std::string, std::string>& env = {});

}  // namespace quarvo::testing
