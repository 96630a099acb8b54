#pragma once
// Checks on texts that end up inside one line of a generated file (php.ini, a server
// configuration, a comment): a control character would end the line or start another, and in a
// document root a quote or a dollar sign would change what the server reads. The server
// configuration writes through them, and the store refuses such input when it is given.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::util {

// True when the text holds a C0 control character or DEL (a line break, a tab, a NUL...).
bool has_control_char(std::string_view text);

// The text with every control character written as a space: what a comment line may hold.
std::string comment_safe(std::string_view text);

// Refuses a document root that a server would read as more than a folder name (a double quote
// ends Apache's quoted value, a dollar sign starts an Nginx variable, a line break a new line):
// "The document root \"{}\" holds a double quote, a dollar sign or a control character. Change it
// in Edit service."
Status check_doc_root(std::string_view doc_root);

}  // namespace quarvo::util
