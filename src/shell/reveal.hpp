#pragma once
// Showing an item in its folder (the page's reveal operation), the same for every desktop: the
// file manager is asked to show the item selected; where none answers, the folder that holds it
// is opened with the desktop's handler. A failure is one sentence that names the item:
// "Couldn't show {path} in its folder: {why}", where `why` is "it doesn't exist.", "it isn't an
// absolute path." or the system's reason the folder couldn't be opened.

#include <filesystem>
#include <functional>

#include "util/result.hpp"

namespace quarvo::shell {

struct RevealSteps {
  // Asks the desktop's file manager to show the item selected; false when none answered.
  std::function<bool(const std::filesystem::path& item)> show_selected;
  // Opens a folder with the desktop's handler; the error is the system's reason alone.
  std::function<Status(const std::filesystem::path& folder)> open_folder;
};

Status reveal_item(const std::filesystem::path& item, const RevealSteps& steps);

}  // namespace quarvo::shell
