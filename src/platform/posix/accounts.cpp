#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>

namespace quarvo::platform {
namespace {

// FULL_RIGHTS_OVERRIDE: -1 for the real answer, else what tests made it (0 or 1).
std::atomic<int> FULL_RIGHTS_OVERRIDE{-1};

}  // namespace

bool runs_with_full_rights() {
  const int forced = FULL_RIGHTS_OVERRIDE.load();
  return forced >= 0 ? forced == 1 : ::geteuid() == 0;
}

std::string_view full_rights_name() { return "root"; }

std::optional<Account> server_account() {
  if (!runs_with_full_rights()) return std::nullopt;
  Account account{"root", "root"};
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) account.user = pw->pw_name;
  if (const group* gr = ::getgrgid(::getegid()); gr != nullptr && gr->gr_name != nullptr) account.group = gr->gr_name;
  return account;
}

namespace testing {
void act_with_full_rights(std::optional<bool> full) { FULL_RIGHTS_OVERRIDE.store(full ? (*full ? 1 : 0) : -1); }
}  // namespace testing

}  // namespace quarvo::platform
