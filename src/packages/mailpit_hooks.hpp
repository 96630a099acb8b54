#pragma once
// What the installer tells the shared tools about Mailpit packages. The shared tools sit above
// the installer, so they install their implementation here when the application is assembled;
// until then both calls do nothing, as when no Mailpit runs.

#include <string_view>

namespace quarvo::packages {

class MailpitFollowUps {
 public:
  virtual ~MailpitFollowUps() = default;
  // After a package was installed or added: when it is a Mailpit package, start Mailpit and
  // restart the running PHP services, in the background. Returns at once; never fails.
  virtual void restart_mailpit_if_added(std::string_view catalog_id) = 0;
  // Before a package is uninstalled or removed: stop Mailpit when it runs from that package.
  // Blocking (it may end a process tree); never fails.
  virtual void stop_mailpit_if_from_package(std::string_view catalog_id) = 0;
};

// The installed follow-ups (the do-nothing ones until the shared tools install theirs). The
// object must live until the process ends.
MailpitFollowUps& mailpit_follow_ups();
void install_mailpit_follow_ups(MailpitFollowUps* follow_ups);

}  // namespace quarvo::packages
