#include "blueprints/versions.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "blueprints/download.hpp"
#include "blueprints/runs.hpp"
#include "json/value.hpp"
#include "net/http.hpp"
#include "packages/endpoints.hpp"
#include "packages/installer.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {

namespace {

struct CacheEntry {
  std::chrono::steady_clock::time_point fetched;
  bool fresh = false;
  std::vector<VersionOffer> offers;
};

std::mutex WP_VERSIONS_CACHE_LOCK;
std::optional<CacheEntry> WP_VERSIONS_CACHE;
std::function<std::chrono::steady_clock::time_point()> CLOCK;

std::chrono::steady_clock::time_point now() {
  std::lock_guard lock(WP_VERSIONS_CACHE_LOCK);
  return CLOCK ? CLOCK() : std::chrono::steady_clock::now();
}

struct Candidate {
  std::vector<uint64_t> parts;
  std::string text;
};

// Number by number; a list that is the start of the other is smaller.
bool greater_parts(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

// One body, or none when the request failed. The status is not looked at.
runtime::Task<std::optional<std::string>> fetch_body(net::Client client, std::string url) {
  auto response = co_await client.get(std::move(url));
  if (!response || response->body_error) co_return std::nullopt;
  co_return std::move(response->body);
}

}  // namespace

std::optional<std::vector<VersionOffer>> offers_from_documents(std::string_view version_check,
                                                               std::optional<std::string_view> stable_check) {
  auto doc = json::parse(version_check);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* offers = doc->find("offers");
  if (offers == nullptr || !offers->is_array() || offers->as_array().empty()) return std::nullopt;
  const json::Value& first = offers->as_array()[0];
  const json::Value* version = first.is_object() ? first.find("version") : nullptr;
  if (version == nullptr || !version->is_string()) return std::nullopt;
  const std::string newest = version->as_string();

  std::vector<std::string> releases;
  if (stable_check) {
    auto stable = json::parse(*stable_check);
    if (stable && stable->is_object()) {
      for (const auto& [key, value] : stable->as_object()) releases.push_back(key);
      std::sort(releases.begin(), releases.end());
      releases.erase(std::unique(releases.begin(), releases.end()), releases.end());
    }
  }

  std::vector<VersionOffer> out = {{"latest", fmt::format("Latest ({})", newest)}};
  const std::vector<uint64_t> top = parse_version_parts(newest);
  if (top.size() >= 2) {
    std::vector<Candidate> candidates;
    for (const std::string& release : releases) {
      std::vector<uint64_t> parts = parse_version_parts(release);
      if (parts.size() < 2) continue;
      if (!(parts[0] < top[0] || (parts[0] == top[0] && parts[1] < top[1]))) continue;
      auto same = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return c.parts[0] == parts[0] && c.parts[1] == parts[1];
      });
      if (same == candidates.end()) {
        candidates.push_back({std::move(parts), release});
      } else if (greater_parts(parts, same->parts)) {
        same->parts = std::move(parts);
        same->text = release;
      }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.parts[0] != b.parts[0] ? a.parts[0] > b.parts[0] : a.parts[1] > b.parts[1];
    });
    for (size_t i = 0; i < candidates.size() && i < 2; ++i) out.push_back({candidates[i].text, candidates[i].text});
  }
  return out;
}

runtime::Task<std::vector<VersionOffer>> wordpress_version_offers() {
  const auto at = now();
  {
    std::lock_guard lock(WP_VERSIONS_CACHE_LOCK);
    if (WP_VERSIONS_CACHE) {
      const auto lifetime = WP_VERSIONS_CACHE->fresh ? kFreshOffersLifetime : kFallbackOffersLifetime;
      if (at < WP_VERSIONS_CACHE->fetched ||
          std::chrono::duration_cast<std::chrono::seconds>(at - WP_VERSIONS_CACHE->fetched) < lifetime) {
        co_return WP_VERSIONS_CACHE->offers;
      }
    }
  }

  std::optional<std::vector<VersionOffer>> offers;
  net::ClientOptions options;
  options.user_agent = std::string(kToolUserAgent);
  options.time_limit = kVersionRequestLimit;
  const char* const extra = std::getenv(std::string(packages::kExtraCaVariable).c_str());
  if (extra != nullptr) {
    options.extra_ca_file = std::string(util::trim(extra));
  }
  auto client = net::Client::create(std::move(options));
  if (client) {
    const std::string check_url = packages::endpoint_url(packages::Endpoint::WordpressApi, "/core/version-check/1.7/");
    std::optional<std::string> check = co_await fetch_body(*client, check_url);
    if (check) {
      const std::string stable_url = packages::endpoint_url(packages::Endpoint::WordpressApi, "/core/stable-check/1.0/");
      std::optional<std::string> stable = co_await fetch_body(*client, stable_url);
      offers = offers_from_documents(*check, stable ? std::optional<std::string_view>(*stable) : std::nullopt);
    }
  }
  const bool fresh = offers.has_value();
  std::vector<VersionOffer> result = fresh ? std::move(*offers) : blueprint_versions(BlueprintKind::Wordpress);

  const std::string& label = result.front().label;
  if (label.size() > 8 && label.starts_with("Latest (") && label.ends_with(")")) {
    set_wp_latest_version(label.substr(8, label.size() - 9));
  }
  const auto stored_at = now();
  {
    std::lock_guard lock(WP_VERSIONS_CACHE_LOCK);
    WP_VERSIONS_CACHE = CacheEntry{stored_at, fresh, result};
  }
  co_return result;
}

runtime::Task<std::string> blueprints_list() {
  json::Ordered out = json::Ordered::array();
  for (BlueprintKind kind : kAllBlueprints) {
    std::vector<VersionOffer> versions;
    if (kind == BlueprintKind::Wordpress) versions = co_await wordpress_version_offers();
    else versions = blueprint_versions(kind);
    out.push_back(blueprint_def_json(kind, versions));
  }
  co_return json::compact(out);
}

namespace testing {
void set_offers_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(WP_VERSIONS_CACHE_LOCK);
  CLOCK = std::move(clock);
}
void reset_offers_cache() {
  std::lock_guard lock(WP_VERSIONS_CACHE_LOCK);
  WP_VERSIONS_CACHE.reset();
}
}  // namespace testing

}  // namespace quarvo::blueprints
