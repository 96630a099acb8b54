#include "packages/releases.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "packages/builtin.hpp"
#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "packages/release_indexes.hpp"
#include "packages/version.hpp"
#include "util/utf8.hpp"

namespace quarvo::packages {

ReleaseCache RELEASE_CACHE;

net::ClientOptions vendor_client_options() {
  net::ClientOptions options;
  options.user_agent = "Quarvo/0.1";
  options.time_limit = std::chrono::seconds(30);
  options.max_redirects = 8;
  return options;
}

Result<net::Client> http_client(net::ClientOptions options) { return net::Client::create(std::move(options)); }

runtime::Task<Result<std::string>> fetch_text(std::string url, net::ClientOptions options) {
  auto client = http_client(std::move(options));
  if (!client) co_return fail(std::move(client.error()));
  auto response = co_await client->get(url);
  if (!response) co_return fail(fmt::format("Couldn't reach {}: {}", url, response.error()));
  if (response->status() < 200 || response->status() > 299) {
    co_return fail(fmt::format("Couldn't load {} (HTTP {})", url, response->status()));
  }
  if (response->body_error) co_return fail(fmt::format("Couldn't read {}: {}", url, *response->body_error));
  co_return util::lossy_utf8(response->body);
}

runtime::Task<Result<std::string>> fetch_text(std::string url) {
  return fetch_text(std::move(url), vendor_client_options());
}

Status release_browsable(ServiceKind kind) {
  const auto here = current_catalog_platform();
  switch (kind) {
    case ServiceKind::Node:
    case ServiceKind::Php:
    case ServiceKind::Python:
    case ServiceKind::Mysql:
    case ServiceKind::Nginx:
    case ServiceKind::Apache:
      // These indexes list the vendors' Windows builds alone.
      if (here.platform == "win32") return {};
      return fail(fmt::format("The {0} releases Quarvo can list are Windows builds, which don't run here. Add this "
                              "system's own {0} from Packages instead.",
                              kind_display_name(kind)));
    case ServiceKind::Phpmyadmin: return {};
    case ServiceKind::Mailpit:
      if (platform_names(here.platform, here.arch)) return {};
      return fail(std::string("Mailpit has no build for this platform."));
    default:
      return fail(fmt::format("Browsing releases isn't supported for {}. Use a download URL instead.",
                              kind_display_name(kind)));
  }
}

void sort_release_rows(ReleaseRows& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ReleaseRow& a, const ReleaseRow& b) {
    return compare_versions(a.version, b.version) == std::strong_ordering::greater;
  });
}

namespace {

std::optional<ReleaseRows> cached_rows(ServiceKind kind, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(RELEASE_CACHE.lock);
  if (!RELEASE_CACHE.entries) return std::nullopt;
  const auto it = RELEASE_CACHE.entries->find(kind);
  if (it == RELEASE_CACHE.entries->end()) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched_at);
  if (age >= kReleaseCacheLifetime) return std::nullopt;
  return it->second.rows;
}

void store_rows(ServiceKind kind, std::chrono::steady_clock::time_point now, const ReleaseRows& rows) {
  std::lock_guard lock(RELEASE_CACHE.lock);
  if (!RELEASE_CACHE.entries) RELEASE_CACHE.entries.emplace();
  (*RELEASE_CACHE.entries)[kind] = CachedReleases{now, rows};
}

}  // namespace

runtime::Task<Result<ReleaseRows>> list_releases(ServiceKind kind, ReleaseSource source) {
  auto browsable = release_browsable(kind);
  if (!browsable) co_return fail(std::move(browsable.error()));
  auto cached = cached_rows(kind, source.now());
  if (cached) co_return std::move(*cached);

  auto fetched = co_await read_vendor_releases(kind, source.http);
  if (!fetched) co_return fail(std::move(fetched.error()));
  ReleaseRows rows = std::move(*fetched);
  if (rows.size() >= 2) sort_release_rows(rows);
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const ReleaseRow& a, const ReleaseRow& b) { return a.version == b.version; }),
             rows.end());
  store_rows(kind, source.now(), rows);
  co_return rows;
}

runtime::Task<Result<ReleaseRows>> list_releases(ServiceKind kind) { return list_releases(kind, ReleaseSource{}); }

void forget_release_lists() {
  std::lock_guard lock(RELEASE_CACHE.lock);
  RELEASE_CACHE.entries.reset();
}

}  // namespace quarvo::packages
