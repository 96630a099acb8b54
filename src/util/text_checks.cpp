#include "util/text_checks.hpp"

#include <fmt/format.h>

namespace quarvo::util {

bool has_control_char(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string comment_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

Status check_doc_root(std::string_view doc_root) {
  if (!has_control_char(doc_root) && doc_root.find_first_of("\"$") == std::string_view::npos) return {};
  return fail(fmt::format(
      "The document root \"{}\" holds a double quote, a dollar sign or a control character. Change it "
      "in Edit service.",
      comment_safe(doc_root)));
}

bool apache_misreads(std::string_view text) {
  return has_control_char(text) || text.find('"') != std::string_view::npos ||
         text.find("${") != std::string_view::npos;
}

namespace {

// The refusal of a part of Apache's document root: what it is, and where the user changes it.
Status refuse_for_apache(std::string_view part, std::string_view text, std::string_view remedy) {
  if (!apache_misreads(text)) return {};
  return fail(fmt::format(
      "The {} \"{}\" holds a double quote, \"${{\" or a control character, which Apache would read as more "
      "than a folder name. {}",
      part, comment_safe(text), remedy));
}

}  // namespace

Status check_apache_doc_root(std::string_view doc_root) {
  return refuse_for_apache("document root", doc_root, "Change it in Edit service.");
}

Status check_apache_project_folder(std::string_view folder) {
  return refuse_for_apache("project folder", folder,
                           "Move the project to a folder without them and create its environment there.");
}

}  // namespace quarvo::util
