#pragma once
// The start of the set-up step: the data root.

#include <filesystem>

#include "util/result.hpp"

namespace quarvo::app {

// The data root's place: the per-user application-data folder with "quarvo" appended.
Result<std::filesystem::path> default_data_root();

// Creates the data-root folder (with any missing parent) and only then sets DATA_ROOT. The error
// is the text of the failing step.
Status setup_data_root();

}  // namespace quarvo::app
