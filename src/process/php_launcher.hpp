#pragma once
// The PHP launcher. At every start it writes the service's php.ini afresh (and the project's
// overrides.ini when there is none yet) and points PHP_INI_SCAN_DIR at the project's .quarvo/php,
// so that PHP reads the project's overrides after the generated file. Then it runs either PHP's
// built-in web server on the service's port, serving the project's "public" folder (or the
// project itself), or, in FastCGI mode, one php-cgi worker per port of the run port .. port+n-1
// that the web server forwards to; crashed workers are restarted by the supervisor.

#include "process/launchers.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

// The number of FastCGI workers a service asks for, brought into 1..64.
uint16_t php_worker_count(uint16_t requested);

runtime::Task<Result<LaunchPlan>> php_plan(const LaunchContext& ctx);

}  // namespace quarvo::process
