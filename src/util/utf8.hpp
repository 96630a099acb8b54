#pragma once
// UTF-8 helpers: validation, lossy decoding, counting and cutting by character, white-space
// trimming and ASCII case.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Removes Unicode white space (the White_Space property) from both ends. Invalid UTF-8 is left as is.
std::string_view trim(std::string_view text);

// Characters here are Unicode scalar values, counted by the bytes that begin a sequence (a byte
// that doesn't continue one); on invalid UTF-8 each stray continuation byte joins the character
// before it.
size_t char_count(std::string_view text);
// The first `n` characters of the text, or all of it when it has no more.
std::string_view first_chars(std::string_view text, size_t n);
// The text's characters in order, each as a view of its bytes.
std::vector<std::string_view> split_chars(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// The value of a hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// The bytes in base64 (RFC 4648, with its "=" padding and no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace quarvo::util
