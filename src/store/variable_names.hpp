#pragma once
// The names of the variables an environment or a service sets for the processes started for it:
// letters, digits and "_", not starting with a digit (what every shell and program reads as a
// name). The window refuses the same names with the same sentences as they are typed; this is
// the check for every command that takes variables (envs_create, envs_update, envs_add_service,
// envs_update_service), made before anything is reserved or saved.

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// The first name (in the map's order) that isn't one: "{name} starts with a digit. A variable
// name starts with a letter or _.", "{name} isn't a variable name. Use only letters, digits and
// _." or, for an empty name, "A variable needs a name. Use only letters, digits and _."
Status check_variable_names(const records::StringMap& variables);

}  // namespace quarvo::store
