#pragma once
// What the process trees share here (child_process.cpp, pty.cpp, process.cpp): the variable that
// carries a tree's mark, new marks, the program's own mark, and the roots of the trees alive now.
//
// Every process the program starts carries a mark in its environment, which its descendants
// inherit: a tree's own (a service's worker, a shared tool, a terminal's shell), or the program's
// own (what it hands over to the user, the web view's processes, short tools it runs and waits
// for). So a process that comes to the program, as the subreaper, with no mark at all has cleared
// its environment (`env -i`): it can only have left one of the trees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/proc_table.hpp"

namespace quarvo::platform::posix {

inline constexpr std::string_view kTreeVariable = "QUARVO_PROCESS_TREE";

// "QUARVO_PROCESS_TREE=<mark>".
std::string tree_entry(std::string_view mark);

// A mark no other tree of this boot has: this program's id and start time, and a count.
std::string new_tree_mark();

// The block with `mark` as its one mark (in place of any it carries).
std::vector<std::string> with_tree_mark(std::vector<std::string> env, std::string_view mark);

// The program's own mark, once mark_own_environment has given it one; none before (the tests'
// programs, which start processes of their own beside the product's).
std::optional<std::string> own_mark();

// The block with the program's own mark added when it carries no mark (none yet: as it is).
std::vector<std::string> with_own_mark(std::vector<std::string> env);

// The roots (pids) of the trees alive now: children of ours whose exit hasn't been collected.
// A process in the session of one of them belongs to that tree.
void add_live_root(int pid);
void remove_live_root(int pid);
bool is_live_root(int pid);

// The value of a variable in the environment the process started with: none when it has none.
// `readable` is false when the environment can't be read (another user's process, one that is
// gone), and nothing is known then.
struct ProcVariable {
  bool readable = false;
  std::optional<std::string> value;
};
ProcVariable environment_variable(int pid, std::string_view name);

// True when the process carries no mark at all, by a readable environment, and still does a
// moment later: a process in the middle of its start (forked by the program and not yet run, or
// in its exec) shows an environment without the mark it is about to carry, for a moment.
bool carries_no_mark(const ProcStat& p);

// Children of this program that carry no mark at all (readable environments only), that started
// at `since` or later, that the program itself doesn't wait for (claimed), and that belong to no
// other live tree by their session (`except` is the asking tree's root). Empty while the program
// has no mark of its own: then such a process may be one it started itself.
std::vector<ProcStat> unmarked_adoptees(const std::vector<ProcStat>& procs, unsigned long long since, int except);

}  // namespace quarvo::platform::posix
