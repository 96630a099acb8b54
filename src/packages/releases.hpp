#pragma once
// The release lists: which versions of a package kind its vendor publishes for Windows x64, and
// where each one's ZIP archive is. `list_releases` refuses kinds that can't be browsed, answers
// from RELEASE_CACHE while a list is less than 600 s old, and otherwise reads the vendor's index
// (release_indexes.hpp), orders the rows newest first, drops repeated versions and stores the
// list. Also the HTTP setup of every vendor request (`http_client`, `fetch_text`).

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

using records::ServiceKind;

// One published version of a package kind.
struct ReleaseRow {
  std::string version;  // as the vendor spells it (Node.js: without the leading "v")
  std::string url;      // the Windows x64 ZIP archive
  std::optional<std::string> label;         // "LTS", "Latest", "Stable", "Mainline", ...
  std::optional<std::string> date;          // as the reader found it
  std::optional<std::string> php_versions;  // phpMyAdmin only: the PHP versions it supports
  bool operator==(const ReleaseRow&) const = default;
};

using ReleaseRows = std::vector<ReleaseRow>;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The process-wide cache of fetched lists, one entry per kind. Only successful fetches are
// stored; an entry is served while fewer than 600 whole seconds have passed since it was stored,
// and a stale entry stays until the next successful fetch of its kind replaces it. The lock is
// held only to look up and copy, or to store; never across a request.
struct CachedReleases {
  std::chrono::steady_clock::time_point fetched_at;
  ReleaseRows rows;
};
struct ReleaseCache {
  std::mutex lock;
  std::optional<std::map<ServiceKind, CachedReleases>> entries;  // none until the first store
};
extern ReleaseCache RELEASE_CACHE;

inline constexpr std::chrono::seconds kReleaseCacheLifetime{600};

// The settings of every vendor request: User-Agent "Quarvo/0.1", 30 s for the whole request, at
// most 8 redirects in a row.
net::ClientOptions vendor_client_options();

// (The coroutines here take no default arguments, which g++ 12 mishandles: a plain overload
// without the argument stands in.)

// What the release lists are read with: the vendor requests' settings and the cache's clock
// (tests shorten the one and move the other).
struct ReleaseSource {
  net::ClientOptions http = vendor_client_options();
  SteadyClock now = [] { return std::chrono::steady_clock::now(); };
};

// A new client with these settings (every request gets its own), or the HTTP library's own
// description of why it can't be built.
Result<net::Client> http_client(net::ClientOptions options = vendor_client_options());

// One GET of a document, the body decoded as UTF-8 (invalid sequences become U+FFFD):
//   no response:             "Couldn't reach {url}: {description}"
//   status outside 200-299:  "Couldn't load {url} (HTTP {status})"
//   body broke off:          "Couldn't read {url}: {description}"
runtime::Task<Result<std::string>> fetch_text(std::string url, net::ClientOptions options);
runtime::Task<Result<std::string>> fetch_text(std::string url);  // with vendor_client_options()

// Whether list_releases accepts the kind: node, php, python, mysql, nginx, apache and
// phpmyadmin; mailpit when it has a Windows x64 build ("Mailpit has no build for this
// platform."); any other kind "Browsing releases isn't supported for {name}. Use a download URL
// instead."
Status release_browsable(ServiceKind kind);

// Newest first by compare_versions; rows of equal versions keep their order (stable).
void sort_release_rows(ReleaseRows& rows);

// The release list of a kind (a copy, never shared with the cache), or the refusal of
// release_browsable, or the reader's error (nothing is stored then).
runtime::Task<Result<ReleaseRows>> list_releases(ServiceKind kind, ReleaseSource source);
runtime::Task<Result<ReleaseRows>> list_releases(ServiceKind kind);  // from the real vendors

// Empties RELEASE_CACHE (tests start each case from an empty cache).
void forget_release_lists();

}  // namespace quarvo::packages
