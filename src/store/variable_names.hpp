#pragma once
// The names of the variables an environment or a service sets for the processes started for it.
// A name is refused only for what a process environment can't hold: nothing at all, "=" (which
// ends a name in the environment block), NUL (which ends the entry) or a line break (which no
// environment block, terminal or .env file carries through as one name). Anything else a
// program may read, "my-var", "app.key" and "1ST" among them, is kept as typed. The window
// refuses the same names with the same sentences as they are typed; this is the check for every
// command that takes variables (envs_create, envs_update, envs_add_service, envs_update_service),
// made before anything is reserved or saved.

#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// What is wrong with one name, as the sentence that says so; none for a name that is kept:
//   "" -> "A variable needs a name."
//   with "=" -> "{name} can't be a variable name: a name can't hold \"=\"."
//   with NUL -> "A variable name can't hold a NUL character."
//   with CR or LF -> "A variable name can't hold a line break."
// (The last two don't repeat the name: it would not show as one line.)
std::optional<std::string> variable_name_problem(std::string_view name);

// The first name (in the map's order) that variable_name_problem refuses, as its sentence.
Status check_variable_names(const records::StringMap& variables);

}  // namespace quarvo::store
