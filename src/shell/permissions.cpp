#include "shell/permissions.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quarvo::shell {

Result<PageOp> page_operation(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, PageOp>, 13> kAllowed = {{
      {"shell:window.minimize", PageOp::WindowMinimize},
      {"shell:window.toggleMaximize", PageOp::WindowToggleMaximize},
      {"shell:window.close", PageOp::WindowClose},
      {"shell:window.startDragging", PageOp::WindowStartDragging},
      {"shell:window.isMaximized", PageOp::WindowIsMaximized},
      {"shell:window.hideTooltip", PageOp::WindowHideTooltip},
      {"shell:opener.openUrl", PageOp::OpenUrl},
      {"shell:opener.revealItem", PageOp::RevealItem},
      {"shell:dialog.message", PageOp::DialogMessage},
      {"shell:dialog.ask", PageOp::DialogAsk},
      {"shell:dialog.confirm", PageOp::DialogConfirm},
      {"shell:dialog.open", PageOp::DialogOpen},
      {"shell:dialog.save", PageOp::DialogSave},
  }};
  for (const auto& [allowed, op] : kAllowed) {
    if (name == allowed) return op;
  }
  return fail(fmt::format("The page isn't allowed to use {}.",
                          name.starts_with("shell:") ? name.substr(6) : name));
}

Status check_open_url(std::string_view url) {
  const std::string lower = util::ascii_lower(url.substr(0, 8));
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (lower.starts_with(prefix)) return {};
  }
  return fail(fmt::format(
      "{} can't be opened from the page: only http, https, mailto and tel addresses can.", url));
}

}  // namespace quarvo::shell
