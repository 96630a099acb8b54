#include "config/probes.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kProbeLimit{10};
// Module lists are a few kilobytes; anything far past that is not one.
constexpr size_t kProbeOutputBound = 1 << 20;

struct ProbeKey {
  std::string what;  // "php-m", "httpd-l"
  std::string path;
  fs::file_time_type modified;
  auto operator<=>(const ProbeKey&) const = default;
};

std::mutex PROBE_CACHE_LOCK;
std::map<ProbeKey, std::string> PROBE_CACHE;

// The standard output of `program args` when it ran to the end with code 0, cached by the
// program's path and modification time (of the file a link points at).
std::optional<std::string> probe(std::string_view what, const fs::path& program, std::vector<std::string> args) {
  std::error_code ec;
  const auto modified = fs::last_write_time(program, ec);
  if (ec) return std::nullopt;
  ProbeKey key{std::string(what), program.string(), modified};
  {
    std::lock_guard lock(PROBE_CACHE_LOCK);
    if (auto it = PROBE_CACHE.find(key); it != PROBE_CACHE.end()) return it->second;
  }
  platform::Command command{program, std::move(args), {}, std::nullopt};
  auto run = platform::run_captured(command, kProbeLimit, kProbeOutputBound);
  if (!run || !run->finished || run->exit_code != 0) return std::nullopt;
  std::lock_guard lock(PROBE_CACHE_LOCK);
  PROBE_CACHE[key] = run->out;
  return std::move(run->out);
}

}  // namespace

std::set<std::string> parse_php_modules(std::string_view text) {
  std::set<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = util::trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '[') continue;
    std::string name = util::ascii_lower(line);
    if (name == "zend opcache") name = "opcache";
    out.insert(std::move(name));
  }
  return out;
}

std::set<std::string> php_compiled_modules(const fs::path& php) {
  auto out = probe("php-m", php, {"-n", "-m"});
  if (!out) return {};
  return parse_php_modules(*out);
}

ApacheBuild apache_build(const fs::path& httpd) {
  auto out = probe("httpd-l", httpd, {"-l"});
  if (!out) return {};
  return parse_compiled_modules(*out);
}

void clear_probe_cache() {
  std::lock_guard lock(PROBE_CACHE_LOCK);
  PROBE_CACHE.clear();
}

}  // namespace quarvo::config
