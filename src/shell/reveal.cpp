#include "shell/reveal.hpp"

#include <system_error>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quarvo::shell {

Status reveal_item(const std::filesystem::path& item, const RevealSteps& steps) {
  const std::string text = util::path_text(item);
  const auto refuse = [&](std::string_view why) { return fail(fmt::format("Couldn't show {} in its folder: {}", text, why)); };
  if (!item.is_absolute()) return fail(fmt::format("Couldn't show \"{}\" in its folder: it isn't an absolute path.", text));
  std::error_code ec;
  if (!std::filesystem::exists(item, ec)) return refuse("it doesn't exist.");
  if (steps.show_selected(item)) return {};
  if (auto opened = steps.open_folder(item.parent_path()); !opened) return refuse(opened.error());
  return {};
}

}  // namespace quarvo::shell
