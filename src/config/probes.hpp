#pragma once
// What a server program says about its own build, asked once per binary: the modules compiled
// into a PHP binary (present without an `extension=` line, and an error when loaded again) and
// those compiled into Apache (never loaded again; an MPM loaded when none is built in). Answers
// are cached by the binary's path and modification time, so a replaced binary is asked afresh.
// The probes block (each runs the program with a 10-second limit): call them on the blocking pool.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "config/httpd_conf.hpp"

namespace quarvo::config {

// The module names of `php -n -m`'s two lists ([PHP Modules] and [Zend Modules]), lower case;
// Zend's "Zend OPcache" is "opcache", the name its extension file has.
std::set<std::string> parse_php_modules(std::string_view php_m_output);

// The modules compiled into the PHP binary at `php`. Empty when it can't be run, doesn't finish
// or fails (nothing is cached then).
std::set<std::string> php_compiled_modules(const std::filesystem::path& php);

// What the Apache binary at `httpd` has built in (`httpd -l`). Empty when it can't be asked.
ApacheBuild apache_build(const std::filesystem::path& httpd);

// Forgets every cached answer (for tests that replace a binary within one clock tick).
void clear_probe_cache();

}  // namespace quarvo::config
