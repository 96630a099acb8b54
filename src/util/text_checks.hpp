#pragma once
// Checks on texts that end up inside one line of a generated file (php.ini, a server
// configuration, a comment): a control character would end the line or start another, and in a
// document root a quote or a variable would change what the server reads. The server
// configuration writes through them, and the store refuses such input when it is given.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::util {

// True when the text holds a C0 control character or DEL (a line break, a tab, a NUL...).
bool has_control_char(std::string_view text);

// The text with every control character written as a space: what a comment line may hold.
std::string comment_safe(std::string_view text);

// Refuses an Nginx document root that Nginx would read as more than a folder name (a dollar sign
// starts a variable, a line break a new line; a double quote is refused alike): "The document root
// \"{}\" holds a double quote, a dollar sign or a control character. Change it in Edit service."
Status check_doc_root(std::string_view doc_root);

// Apache expands only `${NAME}` in its configuration, and a double quote ends the quoted value its
// document root is written as: true when the text holds either, or a control character.
bool apache_misreads(std::string_view text);

// The same refusal for the two parts of an Apache document root, each naming where to change it:
// "The document root \"{}\" holds a double quote, \"${\" or a control character, which Apache would
// read as more than a folder name. Change it in Edit service."
Status check_apache_doc_root(std::string_view doc_root);
// "The project folder \"{}\" holds a double quote, \"${\" or a control character, which Apache
// would read as more than a folder name. Move the project to a folder without them and create its
// environment there."
Status check_apache_project_folder(std::string_view folder);

}  // namespace quarvo::util
