#pragma once
// Which of the shell's own operations the page may call ("shell:<group>.<operation>"), and the
// opener's address rule. Everything not listed here is refused.

#include <string_view>

#include "util/result.hpp"

namespace quarvo::shell {

enum class PageOp {
  WindowMinimize,
  WindowToggleMaximize,
  WindowClose,
  WindowStartDragging,
  WindowIsMaximized,
  WindowHideTooltip,
  OpenUrl,
  RevealItem,
  DialogMessage,
  DialogAsk,
  DialogConfirm,
  DialogOpen,
  DialogSave,
};

// The operation a "shell:..." name asks for, or the refusal sentence.
Result<PageOp> page_operation(std::string_view name);

// Only "mailto:", "tel:", "http://" and "https://" addresses may be opened.
Status check_open_url(std::string_view url);

}  // namespace quarvo::shell
