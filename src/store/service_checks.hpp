#pragma once
// The checks on the web and PHP records and the texts of a service that a change or an addition
// brings, before anything is reserved or saved. The texts go into lines of generated files
// (php.ini, the site files, the comments of nginx.conf and httpd.conf), so a control character, a
// setting name PHP wouldn't read as one name, or a quote or variable in a document root is
// refused here, with a sentence that names the field.

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::store {

inline constexpr uint16_t kMaxPhpWorkers = 16;

// The mode first, then the worker count:
// "Unknown PHP mode \"{}\" (expected builtin or fastcgi)." (exact, case counts) and
// "PHP workers must be between 1 and 16."
Status check_php_mode_and_workers(const records::PhpSettings& php);

// "Unknown upstream \"{}\" (expected php, proxy or static)." (exact, case counts).
Status check_upstream(const records::WebSettings& web);

// The service's name and command: no control character.
Status check_service_texts(const std::optional<std::string>& name, const std::optional<std::string>& command);

// php.ini setting names of letters, digits, ".", "_" and "-" only; setting values and extension
// names without control characters.
Status check_php_texts(const records::PhpSettings& php);

// A document root the service's server reads as a folder name: for Apache without a double quote,
// "${" or a control character, for the others without a double quote, a dollar sign or a control
// character.
Status check_web_texts(records::ServiceKind kind, const records::WebSettings& web);

}  // namespace quarvo::store
