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

std::string_view strip_leading_v(std::string_view text) {
  while (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  return text;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A string member of a JSON object, or none.
std::optional<std::string_view> string_member(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const json::Value* v = object->find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

UpdateInfo failure(std::string current, std::string error) {
  UpdateInfo info;
  info.current = std::move(current);
  info.error = std::move(error);
  return info;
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

// How many characters (Unicode scalar values) a UTF-8 text has, and where the n-th begins.
size_t char_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}
size_t char_offset(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return text.size();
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
  doc["error"] = text(info.error);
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
  if (char_count(notes) > kNotesLimit) {
    notes.resize(char_offset(notes, kNotesLimit));
    if (const size_t lf = notes.rfind('\n'); lf != std::string::npos) notes.resize(lf);
    notes += "\n\n\u2026";
  }
  return notes;
}

runtime::Task<Result<std::string>> fetch_update_json(net::Client client, std::string url, bool release) {
  net::Headers headers = {{"Cache-Control", "no-cache"}};
  if (release) headers.emplace_back("Accept", "application/vnd.github+json");
  auto response = co_await client.get(std::move(url), std::move(headers));
  if (!response) co_return fail(std::string("unreachable"));
  const long status = response->status();
  if (status == 404) co_return fail(std::string("not-found"));
  if (status < 200 || status > 299) {
    co_return fail(fmt::format("status {} {}", status, net::status_reason(status)));
  }
  if (response->body_error) co_return fail(std::move(*response->body_error));
  co_return std::move(response->body);
}

runtime::Task<UpdateInfo> check_for_update(std::string current, UpdateCheckOptions options) {
  net::ClientOptions http;
  http.user_agent = fmt::format("Quarvo/{}", current);
  http.time_limit = options.time_limit;
  http.ca_file = options.ca_file;
  auto client = net::Client::create(std::move(http));
  if (!client) co_return failure(std::move(current), std::move(client.error()));

  // The manifest first.
  const std::string manifest_url = update_manifest_url();
  std::string manifest_failure;
  auto body = co_await fetch_update_json(*client, manifest_url, false);
  if (!body) {
    manifest_failure = std::move(body.error());
  } else if (auto manifest = read_manifest(*body); !manifest) {
    manifest_failure = "invalid manifest: " + manifest.error();
  } else if (const std::string_view version = util::trim(*manifest->version); version.empty()) {
    manifest_failure = "the manifest has no version";
  } else {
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
    co_return info;
  }

  // Then the latest release of the repository.
  auto release_body = co_await fetch_update_json(*client, latest_release_url(), true);
  if (!release_body) {
    const std::string& release_failure = release_body.error();
    if (release_failure == "not-found" && manifest_failure == "not-found") {
      co_return failure(std::move(current),
                        "No release has been published yet, so there is nothing newer to install.");
    }
    if (release_failure == "unreachable" && manifest_failure == "unreachable") {
      co_return failure(std::move(current),
                        "Couldn't reach the update server. Check your internet connection and try again.");
    }
    co_return failure(std::move(current),
                      fmt::format("The update server answered with an error ({}). Try again in a few minutes.",
                                  release_failure));
  }
  auto release = json::parse(*release_body);
  if (!release) {
    co_return failure(std::move(current), "The latest release could not be read: " + release.error());
  }
  const std::string tag(util::trim(string_member(&*release, "tag_name").value_or("")));
  if (tag.empty()) {
    co_return failure(std::move(current), "The latest release could not be read: the release has no tag");
  }
  const json::Value* asset = nullptr;
  if (const json::Value* assets = release->find("assets"); assets != nullptr && assets->is_array()) {
    for (const auto& a : assets->as_array()) {
      if (string_member(&a, "name") == kAssetName) {
        asset = &a;
        break;
      }
    }
  }

  UpdateInfo info;
  info.current = current;
  info.latest = std::string(strip_leading_v(tag));
  info.available = version_newer(*info.latest, current);
  info.url = is_http_url(string_member(asset, "browser_download_url"));
  if (!info.url) info.url = is_http_url(string_member(&*release, "html_url"));
  if (const auto body_text = string_member(&*release, "body")) info.notes = clean_release_notes(body_text);
  if (const auto published = string_member(&*release, "published_at")) {
    info.published_at = std::string(*published);
  }
  const auto digest = string_member(asset, "digest");
  if (digest && digest->size() >= 7 && digest->starts_with("sha256:")) {
    std::string sha = util::ascii_lower(digest->substr(7));
    if (sha.size() == 64) info.sha256 = std::move(sha);
  }
  if (asset != nullptr) {
    if (const json::Value* size = asset->find("size"); size != nullptr) {
      if (size->type() == json::Value::Type::Unsigned) info.size = size->as_unsigned();
      if (size->type() == json::Value::Type::Signed && size->as_signed() >= 0) {
        info.size = static_cast<uint64_t>(size->as_signed());
      }
    }
  }
  info.source = "github";
  co_return info;
}

// A plain function, not a coroutine: g++ 12 mishandles the default arguments of coroutines.
runtime::Task<UpdateInfo> check_for_update(std::string current) {
  return check_for_update(std::move(current), UpdateCheckOptions{});
}

}  // namespace quarvo::app
