#pragma once
// blueprints_list and the WordPress version offers: "latest" labelled with the newest release,
// then the newest patch release of each of the two release lines below it, read from the
// WordPress version service and kept for an hour (five minutes after the service failed to
// answer, when only the fallback "latest"/"Latest" is offered). Every fetch that finds the newest
// release also remembers it in WP_LATEST_VERSION for the label of a new run's download step.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "blueprints/definitions.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::blueprints {

inline constexpr std::chrono::seconds kFreshOffersLifetime{3600};
inline constexpr std::chrono::seconds kFallbackOffersLifetime{300};
inline constexpr std::chrono::seconds kVersionRequestLimit{6};

// The offers from the two documents of the version service (the version-check answer, and the
// stable-check answer or none when that request failed); none when the first is not usable.
std::optional<std::vector<VersionOffer>> offers_from_documents(std::string_view version_check,
                                                               std::optional<std::string_view> stable_check);

// The WordPress offers, from the cache or the service (see above).
runtime::Task<std::vector<VersionOffer>> wordpress_version_offers();

// The command: the three definitions with their offers.
runtime::Task<std::string> blueprints_list();

namespace testing {
// The monotonic clock the cache reads (steady_clock by default).
void set_offers_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// Empties the cache.
void reset_offers_cache();
}  // namespace testing

}  // namespace quarvo::blueprints
