#pragma once
// Who this program runs as, as the servers it starts see it. A server started with the system's
// full rights either refuses them (PostgreSQL), or switches its workers to an account of its own
// (Nginx, Apache, MariaDB), and that account can't reach the folders of the user the program
// runs for (the data root is the user's alone). So such a server is told to keep the program's
// own account, or the start refuses with a sentence.

#include <optional>
#include <string>
#include <string_view>

namespace quarvo::platform {

// Whether this process runs with the system's full rights: as root here, elevated as an
// administrator on Windows.
bool runs_with_full_rights();

// How the user is told of those rights in a sentence: "root" here, "an administrator" on Windows.
std::string_view full_rights_name();

struct Account {
  std::string user;
  std::string group;
};

// The account that a server which switches accounts when started with full rights must keep,
// so that its workers reach the folders this process made: this process's own when it runs as
// root here; none otherwise (and on Windows, where the servers switch no accounts).
std::optional<Account> server_account();

namespace testing {
// Makes runs_with_full_rights answer `full`, and server_account follow it (this process's own
// account when true), whoever runs the tests; none puts the real answer back.
void act_with_full_rights(std::optional<bool> full);
}  // namespace testing

}  // namespace quarvo::platform
