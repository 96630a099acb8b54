#pragma once
// The shared mail catcher: one Mailpit process for every environment, started when first needed
// (the proxy's mail.localhost, the mail commands, start-up, a new Mailpit package), on a loopback
// SMTP port that stays the same from one start to the next (kept in "smtp_port") and a web port
// taken anew at each start. An unexpected exit is restarted, at most three times a minute.
//
// Folder: <data root>/tools/mailpit with smtp_port, mailpit.db (Mailpit's own),
// logs/mailpit.log (everything Mailpit prints, emptied at each start) and ui-auth.
//
// Its web interface and API ask for a login (Mailpit's --ui-auth-file): a web page can point a
// name of its own at 127.0.0.1 and reach the web port, and Mailpit has no check of the Host. The
// one account is in ui-auth ("quarvo:" and 64 hexadecimal digits, Mailpit's password-file form,
// for the user alone), made on the first start and kept; the proxy logs in for mail.localhost,
// and the message counts log in the same way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::tools {

inline constexpr std::string_view kInstallMailpit = "Install Mailpit from Packages.";

std::filesystem::path mailpit_dir();

// The port held in smtp_port: digits with an optional leading "+", white space around them
// allowed; none for anything else, above 65535, or a file that can't be read.
std::optional<uint16_t> read_smtp_port();

// The (SMTP port, web port) of the live Mailpit; a stale record is emptied on the way.
std::optional<std::pair<uint16_t, uint16_t>> mailpit_ports();

// Where mail goes: the live Mailpit's SMTP port, else smtp_port's, else 1025.
uint16_t current_smtp_port();

// The web port of a running Mailpit, starting it when none runs (concurrent callers share one
// start). Every failure is also left as the last error.
runtime::Task<Result<uint16_t>> start_mailpit();

// Empties the slot and ends the recorded process's tree; a start under way then fails. Blocking:
// it waits (up to 5 s) until the process has ended and left the crash record, so that a stop at
// the end of the program leaves no row of it.
void stop_mailpit();
// Before a package goes: stops Mailpit when it runs (or is being started) from that package.
void stop_mailpit_if_from_package(std::string_view catalog_id);

// The Authorization header value that logs into Mailpit's web interface ("Basic ..."), from
// ui-auth; none while that file holds no account (before the first start).
std::optional<std::string> mailpit_authorization();

// The message of the last failed start or unexpected exit; none after a successful start.
std::optional<std::string> mailpit_last_error();

// The eight variables that point a program's mail at Mailpit, in order; none while no Mailpit
// package is installed. Never starts Mailpit.
std::vector<std::pair<std::string, std::string>> mail_env_vars();

// Start-up's (and a new package's) start: only when a Mailpit package is installed; a failure is
// one line on standard error.
runtime::Task<void> start_mailpit_logged();

// After a package was installed or added: for a Mailpit package, starts Mailpit and then
// restarts the running PHP services one by one, in a task of its own. Returns at once.
void restart_mailpit_if_added(std::string_view catalog_id);

namespace testing {
// Told of each restart after an unexpected exit: "starting" once its pause is over, just before
// its start, and "ended" when that start is over (whatever came of it). None: nothing is told.
void set_restart_observer(std::function<void(std::string_view step)> observer);
}  // namespace testing

}  // namespace quarvo::tools
