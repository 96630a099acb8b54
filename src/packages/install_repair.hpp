#pragma once
// What an install cut short by the program's end leaves in the packages and downloads folders,
// put right when the program starts, before any install of the new run. The installer's own
// folders, beside the package folders (installer.hpp):
//  - ".<id>.previous", the earlier installation moved aside while the new one is swapped in.
//    With "<id>" missing (the end came between the two renames) it is renamed back when the
//    installed registry names that package folder, so the package the registry lists is there
//    again; otherwise (the swap was done, or the package is no longer listed) it is removed. A
//    registry that can't be read leaves it as it is.
//  - ".<id>.installing" and ".<id>.installing.hoist", the staging folders: removed.
//  - "<id>" of a system build ("php-8.2-system"), a folder of links that no row of the registry
//    names: the end came between its swap and the row's save, so the install never answered. It
//    is removed (only its links go), unless it holds anything but links and folders.
//  - Every file in the downloads folder: the archives of installs (and blueprint downloads) of
//    runs that are over; no download of this run has begun yet.
//  - The "*.part" files in the tools' bin folder: blueprint tool downloads (wp-cli.phar,
//    composer.phar) cut short.
// Removals ignore their errors. One line on standard error tells what was put back, which system
// builds' folders were removed and how much else was removed, when anything was.

#include <filesystem>

namespace quarvo::packages {

void repair_interrupted_installs();
// The same on the given folders, with the installed registry of the data root.
void repair_interrupted_installs(const std::filesystem::path& packages, const std::filesystem::path& downloads,
                                 const std::filesystem::path& tools_bin);

}  // namespace quarvo::packages
