#include "packages/mailpit_hooks.hpp"

#include <atomic>

namespace quarvo::packages {
namespace {

class NoMailpit final : public MailpitFollowUps {
 public:
  void restart_mailpit_if_added(std::string_view) override {}
  void stop_mailpit_if_from_package(std::string_view) override {}
};

NoMailpit NO_MAILPIT;
std::atomic<MailpitFollowUps*> FOLLOW_UPS{&NO_MAILPIT};

}  // namespace

MailpitFollowUps& mailpit_follow_ups() { return *FOLLOW_UPS.load(); }

void install_mailpit_follow_ups(MailpitFollowUps* follow_ups) {
  FOLLOW_UPS.store(follow_ups != nullptr ? follow_ups : &NO_MAILPIT);
}

}  // namespace quarvo::packages
