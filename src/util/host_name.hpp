#pragma once
// The one test of a `localhost` host name, shared by the HTTPS listener (which closes connections
// for any other name) and by host-certificate issuing (which must never write a file named after
// anything but such a name).

#include <string>
#include <string_view>

namespace quarvo::util {

// The text without every trailing ".".
std::string trim_trailing_dots(std::string_view name);

// True for "localhost" and for names of 10 to 253 bytes that end with ".localhost", whose every
// label is 1 to 63 bytes of "a"-"z", "0"-"9" and "-" and neither begins nor ends with "-".
// Upper-case letters are refused: callers lower-case a name before they ask. A name that passes is
// always a plain file name (no separator, no "..").
bool is_localhost_name(std::string_view name);

}  // namespace quarvo::util
