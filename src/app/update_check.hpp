#pragma once
// The update check (`system_check_update`): whether a newer release of the application has been
// published, where to get it, and its notes, checksum and size. It reads the update manifest
// `latest.json` on the update host and, only when that fails in any way, the latest-release
// record of the application's repository on the code-hosting service. It never fails: every
// problem is told in the answer's `error`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::app {

// Why one GET of an update document gave no body.
struct FetchFailure {
  enum class Kind {
    Unreachable,  // no response came (name resolution, connection, TLS, the time limit)
    NotFound,     // status 404
    Status,       // any other status outside 200-299
    Body,         // the body broke off
  };
  Kind kind = Kind::Unreachable;
  long status = 0;     // Status: the code
  std::string detail;  // Body: the HTTP client's description
  // "unreachable", "not-found", "status 503 Service Unavailable", or the client's description.
  std::string text() const;
  bool operator==(const FetchFailure&) const = default;
};

// Why the check gave no answer. The sentence for the user is made from it only where the answer
// is written (update_failure_sentence, update_info_json).
struct UpdateFailure {
  enum class Kind {
    Client,      // the HTTP client couldn't be built; `detail` is its description
    Fetch,       // both sources failed; `release` says how the release record's fetch did
    Unreadable,  // the release record came but can't be used; `detail` says why
  };
  Kind kind = Kind::Client;
  std::string detail;
  FetchFailure release;
  // How the manifest's fetch failed; none when the manifest came but couldn't be used.
  std::optional<FetchFailure::Kind> manifest;
  bool operator==(const UpdateFailure&) const = default;
};
std::string update_failure_sentence(const UpdateFailure& failure);

struct UpdateInfo {
  std::string current;
  std::optional<std::string> latest;
  bool available = false;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
  std::string source;  // "r2" (the manifest), "github" (the release record), "" on failure
  std::optional<UpdateFailure> error;
  bool operator==(const UpdateInfo&) const = default;
};

// The compact answer: all ten keys in order, an empty value written as null, the failure as its
// sentence.
std::string update_info_json(const UpdateInfo& info);

struct UpdateCheckOptions {
  std::chrono::milliseconds time_limit{12'000};  // per request, the whole exchange
  std::string ca_file;                           // see net::ClientOptions::ca_file
};

// https://<update host>/latest.json, and the release record's address on the code-hosting
// service's API host.
std::string update_manifest_url();
std::string latest_release_url();

// The whole check for the running version `current`.
runtime::Task<UpdateInfo> check_for_update(std::string current, UpdateCheckOptions options);
runtime::Task<UpdateInfo> check_for_update(std::string current);  // 12 s, the system's authorities

// One GET with Cache-Control "no-cache" (and the API's Accept header for the release record):
// the body, or how the fetch failed.
runtime::Task<std::expected<std::string, FetchFailure>> fetch_update_json(net::Client client, std::string url,
                                                                          bool release);

struct ReleaseVersion {
  std::vector<uint64_t> numbers;  // at least three
  bool prerelease = false;
  bool operator==(const ReleaseVersion&) const = default;
};
// "v1.2.3-rc.1+5" reads as 1, 2, 3, pre-release: leading "v"/"V" dropped, everything from the
// first "+" ignored, a "-" marks a pre-release and ends the numbers; dot-separated texts that aren't numbers
// count as 0; missing numbers are 0.
ReleaseVersion parse_release_version(std::string_view text);
// Whether `latest` is newer than `current`: the first differing number decides, a longer list
// is newer than its own prefix, and for equal numbers a release is newer than a pre-release.
bool version_newer(std::string_view latest, std::string_view current);

// The text trimmed, when it then begins with "https://" or "http://".
std::optional<std::string> is_http_url(std::optional<std::string_view> text);

// Release notes without the lines of HTML comments that open a line, trimmed, and cut to at most
// 4000 characters (at the last line break within them, then "\n\n…"); none when nothing is left.
std::optional<std::string> clean_release_notes(std::optional<std::string_view> text);

}  // namespace quarvo::app
