#pragma once
// Placing an unpacked package: making sure that the entry's executable stands where its binPath
// says before the staging folder becomes the package folder. Archives often wrap everything in
// one versioned top folder, and a user's entry may name only the executable: a single top folder
// that holds the executable is flattened by two renames, and a user entry learns where its
// executable really is (its binPath in catalog.custom.json is rewritten, under
// CUSTOM_CATALOG_LOCK). A built-in entry is never rewritten.
//
// Executables are named the Windows way in the catalogue ("php.exe"); here the file looked for
// is the same name without ".exe".

#include <filesystem>

#include "packages/entries.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// Blocking; run it on the blocking pool. Fails with "Couldn't find {} in the downloaded
// archive." (the file name looked for), the operating system's text of a failed listing or
// rename, "Package \"{}\" isn't a user-added entry", or the catalogue writer's text.
Status finish_extracted_package(const CatalogEntry& entry, const std::filesystem::path& staging);

}  // namespace quarvo::packages
