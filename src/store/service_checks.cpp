#include "store/service_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text_checks.hpp"

namespace quarvo::store {
namespace {

bool is_setting_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

Status refuse_control(std::string_view field) {
  return fail(fmt::format("{} holds a line break or another control character. Remove it and try again.", field));
}

}  // namespace

Status check_php_mode_and_workers(const records::PhpSettings& php) {
  if (php.mode != "builtin" && php.mode != "fastcgi") {
    return fail(fmt::format("Unknown PHP mode \"{}\" (expected builtin or fastcgi).", php.mode));
  }
  if (php.workers == 0 || php.workers > kMaxPhpWorkers) {
    return fail(fmt::format("PHP workers must be between 1 and {}.", kMaxPhpWorkers));
  }
  return {};
}

Status check_upstream(const records::WebSettings& web) {
  if (web.upstream == "php" || web.upstream == "proxy" || web.upstream == "static") return {};
  return fail(fmt::format("Unknown upstream \"{}\" (expected php, proxy or static).", web.upstream));
}

Status check_service_texts(const std::optional<std::string>& name, const std::optional<std::string>& command) {
  if (name && util::has_control_char(*name)) return refuse_control("The service name");
  if (command && util::has_control_char(*command)) return refuse_control("The command");
  return {};
}

Status check_php_texts(const records::PhpSettings& php) {
  for (const auto& [key, value] : php.ini) {
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_setting_name_char)) {
      return fail(fmt::format(
          "The PHP setting name \"{}\" can hold only letters, digits, \".\", \"_\" and \"-\". Change it and try "
          "again.",
          util::comment_safe(key)));
    }
    if (util::has_control_char(value)) {
      return refuse_control(fmt::format("The value of the PHP setting \"{}\"", key));
    }
  }
  for (const auto& extension : php.extensions) {
    if (util::has_control_char(extension)) {
      return refuse_control(fmt::format("The PHP extension name \"{}\"", util::comment_safe(extension)));
    }
  }
  return {};
}

Status check_web_texts(records::ServiceKind kind, const records::WebSettings& web) {
  if (kind == records::ServiceKind::Apache) return util::check_apache_doc_root(web.doc_root);
  return util::check_doc_root(web.doc_root);
}

}  // namespace quarvo::store
