#include "app/update_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "packages/endpoints.hpp"
#include "util/utf8.hpp"

namespace quarvo::app {
namespace {

constexpr std::string_view kAssetName = "Quarvo_x64.exe";
constexpr size_t kNotesLimit = 4000;

// The content of latest.json; null counts as absent.
struct Manifest {
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<uint64_t> size;
  std::optional<std::string> sha256;
};

Result<Manifest> read_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  Manifest m;
  auto r = json::read_struct(*doc, "Manifest",
                             {
                                 json::optional("version", m.version, json::read_string),
                                 json::optional("notes", m.notes, json::read_string),
                                 json::optional("pub_date", m.pub_date, json::read_string),
                                 json::optional("url", m.url, json::read_string),
                                 json::optional("path", m.path, json::read_string),
                                 json::optional("size", m.size, json::read_u64),
                                 json::optional("sha256", m.sha256, json::read_string),
                             });
  if (!r) return fail(std::move(r.error()));
  if (!m.version) return fail(std::string("missing field `version`"));
  return m;
}

// What the check uses of the latest-release record. The record is the code-hosting service's,
// not ours: a member of another type than expected counts as absent rather than as damage.
struct ReleaseAsset {
  std::optional<std::string> name;
  std::optional<std::string> browser_download_url;
  std::optional<std::string> digest;
  std::optional<uint64_t> size;
};

struct ReleaseRecord {
  std::optional<std::string> tag_name;
  std::optional<std::string> html_url;
  std::optional<std::string> body;
  std::optional<std::string> published_at;
  std::vector<ReleaseAsset> assets;
};

Result<std::optional<std::string>> text_if_string(const json::Value& v) {
  if (!v.is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(v.as_string());
}

Result<std::optional<uint64_t>> size_if_count(const json::Value& v) {
  if (v.type() != json::Value::Type::Unsigned) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(v.as_unsigned());
}

Result<ReleaseAsset> read_release_asset(const json::Value& v) {
  ReleaseAsset a;
  if (!v.is_object()) return a;
  auto r = json::read_struct(v, "ReleaseAsset",
                             {
                                 json::defaulted("name", a.name, text_if_string),
                                 json::defaulted("browser_download_url", a.browser_download_url, text_if_string),
                                 json::defaulted("digest", a.digest, text_if_string),
                                 json::defaulted("size", a.size, size_if_count),
                             });
  if (!r) return fail(std::move(r.error()));
  return a;
}

Result<std::vector<ReleaseAsset>> assets_if_list(const json::Value& v) {
  if (!v.is_array()) return std::vector<ReleaseAsset>{};
  return json::read_list(v, read_release_asset);
}

// A document that isn't an object reads as a record with nothing in it (no tag).
Result<ReleaseRecord> read_release_record(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  ReleaseRecord rec;
  if (!doc->is_object()) return rec;
  auto r = json::read_struct(*doc, "ReleaseRecord",
                             {
                                 json::defaulted("tag_name", rec.tag_name, text_if_string),
                                 json::defaulted("html_url", rec.html_url, text_if_string),
                                 json::defaulted("body", rec.body, text_if_string),
                                 json::defaulted("published_at", rec.published_at, text_if_string),
                                 json::defaulted("assets", rec.assets, assets_if_list),
                             });
  if (!r) return fail(std::move(r.error()));
  return rec;
}

std::string_view strip_leading_v(std::string_view text) {
  while (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  return text;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint64_t read_number(std::string_view text) {
  text = util::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string update_info_json(const UpdateInfo& info) {
  const auto text = [](const std::optional<std::string>& v) -> json::Ordered {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
  };
  json::Ordered doc = json::Ordered::object();
  doc["current"] = info.current;
  doc["latest"] = text(info.latest);
  doc["available"] = info.available;
  doc["url"] = text(info.url);
  doc["notes"] = text(info.notes);
  doc["publishedAt"] = text(info.published_at);
  doc["sha256"] = text(info.sha256);
  doc["size"] = info.size ? json::Ordered(*info.size) : json::Ordered(nullptr);
  doc["source"] = info.source;
  doc["error"] = info.error ? json::Ordered(update_failure_sentence(*info.error)) : json::Ordered(nullptr);
  return json::compact(doc);
}

std::string update_manifest_url() {
  return packages::endpoint_url(packages::Endpoint::Updates, "/latest.json");
}

std::string latest_release_url() {
  return packages::endpoint_url(packages::Endpoint::GithubApi,
                                fmt::format("/repos/{}/releases/latest", packages::kAppRepository));
}

ReleaseVersion parse_release_version(std::string_view text) {
  ReleaseVersion v;
  text = strip_leading_v(util::trim(text));
  text = text.substr(0, text.find('+'));
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = true;
    text = text.substr(0, dash);
  }
  for (size_t begin = 0;;) {
    const size_t dot = text.find('.', begin);
    v.numbers.push_back(read_number(text.substr(begin, dot == std::string_view::npos ? dot : dot - begin)));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  return v;
}

bool version_newer(std::string_view latest, std::string_view current) {
  const ReleaseVersion l = parse_release_version(latest);
  const ReleaseVersion c = parse_release_version(current);
  if (l.numbers == c.numbers) return c.prerelease && !l.prerelease;
  return std::lexicographical_compare(c.numbers.begin(), c.numbers.end(), l.numbers.begin(), l.numbers.end());
}

std::optional<std::string> is_http_url(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = util::trim(*text);
  if (t.starts_with("https://") || t.starts_with("http://")) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> clean_release_notes(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string kept;
  bool in_comment = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = util::trim(line);
    if (t.size() >= 4 && t.starts_with("<!--")) {
      in_comment = in_comment || !t.ends_with("-->");
    } else if (in_comment) {
      if (t.size() >= 3 && t.ends_with("-->")) in_comment = false;
    } else {
      kept += line;
      kept += '\n';
    }
  }
  std::string notes(util::trim(kept));
  if (notes.empty()) return std::nullopt;
  if (util::char_count(notes) > kNotesLimit) {
    notes.resize(util::first_chars(notes, kNotesLimit).size());
    if (const size_t lf = notes.rfind('\n'); lf != std::string::npos) notes.resize(lf);
    notes += "\n\n\u2026";
  }
  return notes;
}

std::string FetchFailure::text() const {
  switch (kind) {
    case Kind::Unreachable: return "unreachable";
    case Kind::NotFound: return "not-found";
    case Kind::Status: return fmt::format("status {} {}", status, net::status_reason(status));
    case Kind::Body: return detail;
  }
  return detail;
}

std::string update_failure_sentence(const UpdateFailure& failure) {
  using Fetch = FetchFailure::Kind;
  switch (failure.kind) {
    case UpdateFailure::Kind::Client: return failure.detail;
    case UpdateFailure::Kind::Unreadable: return "The latest release could not be read: " + failure.detail;
    case UpdateFailure::Kind::Fetch: break;
  }
  if (failure.release.kind == Fetch::NotFound && failure.manifest == Fetch::NotFound) {
    return "No release has been published yet, so there is nothing newer to install.";
  }
  if (failure.release.kind == Fetch::Unreachable && failure.manifest == Fetch::Unreachable) {
    return "Couldn't reach the update server. Check your internet connection and try again.";
  }
  return fmt::format("The update server answered with an error ({}). Try again in a few minutes.",
                     failure.release.text());
}

runtime::Task<std::expected<std::string, FetchFailure>> fetch_update_json(net::Client client, std::string url,
                                                                          bool release) {
  using Failed = std::unexpected<FetchFailure>;
  net::Headers headers = {{"Cache-Control", "no-cache"}};
  if (release) headers.emplace_back("Accept", "application/vnd.github+json");
  auto response = co_await client.get(std::move(url), std::move(headers));
  if (!response) co_return Failed(FetchFailure{FetchFailure::Kind::Unreachable, 0, std::move(response.error())});
  const long status = response->status();
  if (status == 404) co_return Failed(FetchFailure{FetchFailure::Kind::NotFound, status, {}});
  if (status < 200 || status > 299) co_return Failed(FetchFailure{FetchFailure::Kind::Status, status, {}});
  if (response->body_error) {
    co_return Failed(FetchFailure{FetchFailure::Kind::Body, status, std::move(*response->body_error)});
  }
  co_return std::move(response->body);
}

namespace {

UpdateInfo failed_check(std::string current, UpdateFailure failure) {
  UpdateInfo info;
  info.current = std::move(current);
  info.error = std::move(failure);
  return info;
}

Result<net::Client> update_client(const std::string& current, const UpdateCheckOptions& options) {
  net::ClientOptions http;
  http.user_agent = fmt::format("Quarvo/{}", current);
  http.time_limit = options.time_limit;
  http.ca_file = options.ca_file;
  return net::Client::create(std::move(http));
}

// The answer from a manifest that can be used, or none when it can't.
std::optional<UpdateInfo> info_from_manifest(const std::string& current, const std::string& manifest_url,
                                             std::string_view body) {
  auto manifest = read_manifest(body);
  if (!manifest) return std::nullopt;
  const std::string_view version = util::trim(*manifest->version);
  if (version.empty()) return std::nullopt;
  UpdateInfo info;
  info.current = current;
  info.latest = std::string(strip_leading_v(version));
  info.available = version_newer(*info.latest, current);
  info.url = is_http_url(manifest->url);
  if (!info.url && manifest->path && !util::trim(*manifest->path).empty()) {
    std::string_view path = *manifest->path;
    while (path.starts_with('/')) path.remove_prefix(1);
    const std::string base = manifest_url.substr(0, manifest_url.rfind('/'));
    info.url = fmt::format("{}/{}", base, path);
  }
  info.notes = clean_release_notes(manifest->notes);
  info.published_at = manifest->pub_date;
  if (manifest->sha256) {
    const std::string sha = util::ascii_lower(util::trim(*manifest->sha256));
    if (sha.size() == 64 && std::all_of(sha.begin(), sha.end(), is_hex)) info.sha256 = sha;
  }
  info.size = manifest->size;
  info.source = "r2";
  return info;
}

// The answer from the latest-release record, or why it can't be used.
std::expected<UpdateInfo, std::string> info_from_release(const std::string& current, std::string_view body) {
  auto release = read_release_record(body);
  if (!release) return std::unexpected(std::move(release.error()));
  const std::string tag(util::trim(release->tag_name.value_or("")));
  if (tag.empty()) return std::unexpected(std::string("the release has no tag"));
  const auto asset = std::find_if(release->assets.begin(), release->assets.end(),
                                  [](const ReleaseAsset& a) { return a.name == kAssetName; });
  const ReleaseAsset none;
  const ReleaseAsset& installer = asset == release->assets.end() ? none : *asset;

  UpdateInfo info;
  info.current = current;
  info.latest = std::string(strip_leading_v(tag));
  info.available = version_newer(*info.latest, current);
  info.url = is_http_url(installer.browser_download_url);
  if (!info.url) info.url = is_http_url(release->html_url);
  if (release->body) info.notes = clean_release_notes(release->body);
  info.published_at = release->published_at;
  if (const auto& digest = installer.digest; digest && digest->starts_with("sha256:")) {
    std::string sha = util::ascii_lower(std::string_view(*digest).substr(7));
    if (sha.size() == 64) info.sha256 = std::move(sha);
  }
  info.size = installer.size;
  info.source = "github";
  return info;
}

}  // namespace

runtime::Task<UpdateInfo> check_for_update(std::string current, UpdateCheckOptions options) {
  auto client = update_client(current, options);
  if (!client) {
    co_return failed_check(std::move(current), {UpdateFailure::Kind::Client, std::move(client.error()), {}, {}});
  }

  // The manifest first; whatever goes wrong with it sends the check to the release record.
  const std::string manifest_url = update_manifest_url();
  std::optional<FetchFailure::Kind> manifest_failure;
  auto manifest = co_await fetch_update_json(*client, manifest_url, false);
  if (!manifest) {
    manifest_failure = manifest.error().kind;
  } else {
    auto info = info_from_manifest(current, manifest_url, *manifest);
    if (info) co_return std::move(*info);
  }

  auto release = co_await fetch_update_json(*client, latest_release_url(), true);
  if (!release) {
    co_return failed_check(std::move(current),
                           {UpdateFailure::Kind::Fetch, {}, std::move(release.error()), manifest_failure});
  }
  auto info = info_from_release(current, *release);
  if (!info) {
    co_return failed_check(std::move(current), {UpdateFailure::Kind::Unreadable, std::move(info.error()), {}, {}});
  }
  co_return std::move(*info);
}

// A plain function, not a coroutine: g++ 12 mishandles the default arguments of coroutines.
runtime::Task<UpdateInfo> check_for_update(std::string current) {
  return check_for_update(std::move(current), UpdateCheckOptions{});
}

}  // namespace quarvo::app
