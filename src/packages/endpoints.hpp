#pragma once
// The vendors' servers that packages are downloaded from and whose release indexes are read.
// Each server's base URL (scheme, host and port, no path) is configuration: the real server by
// default, or the value of the server's environment variable QUARVO_ENDPOINT_<NAME> when that is
// set and not empty (tests point it at a local server, for instance "http://127.0.0.1:4567").
// The variable is read each time a URL is built. Paths and queries are the callers'.

#include <string>
#include <string_view>

namespace quarvo::packages {

enum class Endpoint {
  NodeDist,          // Node.js distribution server
  PythonDownloads,   // Python download server
  PhpWindows,        // PHP for Windows download server
  MariadbArchive,    // MariaDB archive server
  NginxDownloads,    // nginx download server
  ApacheLounge,      // Apache for Windows builds (Apache Lounge)
  PostgresBinaries,  // PostgreSQL binaries download server
  MongodbDownloads,  // MongoDB download server
  PhpmyadminFiles,   // phpMyAdmin file server
  PhpmyadminSite,    // phpMyAdmin web site (its version index)
  Github,            // code-hosting site: release downloads
  GithubApi,         // code-hosting site: REST API
  Updates,           // the application's update host (its update manifest)
  GithubRaw,         // code-hosting site: raw file contents (the WP-CLI phar)
  ComposerSite,      // Composer's download site
  WordpressDownloads,  // WordPress release archives
  WordpressApi,      // WordPress version service
};

inline constexpr Endpoint kAllEndpoints[] = {
    Endpoint::NodeDist,         Endpoint::PythonDownloads,  Endpoint::PhpWindows,
    Endpoint::MariadbArchive,   Endpoint::NginxDownloads,   Endpoint::ApacheLounge,
    Endpoint::PostgresBinaries, Endpoint::MongodbDownloads, Endpoint::PhpmyadminFiles,
    Endpoint::PhpmyadminSite,   Endpoint::Github,           Endpoint::GithubApi,
    Endpoint::Updates,          Endpoint::GithubRaw,        Endpoint::ComposerSite,
    Endpoint::WordpressDownloads, Endpoint::WordpressApi,
};

// Repositories on the code-hosting site whose release downloads are used.
inline constexpr std::string_view kRedisRepository = "tporadowski/redis";
inline constexpr std::string_view kCaddyRepository = "caddyserver/caddy";
inline constexpr std::string_view kMailpitRepository = "axllent/mailpit";
// The application's own repository, whose latest release the update check reads.
inline constexpr std::string_view kAppRepository = "quarvo-app/quarvo";

// The real server, for example "https://nodejs.org".
std::string_view endpoint_default(Endpoint endpoint);
// The variable that overrides it, for example "QUARVO_ENDPOINT_NODEJS".
std::string_view endpoint_variable(Endpoint endpoint);
// The base URL in use, without a trailing "/".
std::string endpoint_base(Endpoint endpoint);
// The base URL in use followed by `path` (which begins with "/").
std::string endpoint_url(Endpoint endpoint, std::string_view path);
// The host name of the base URL in use, without scheme, port or path ("nginx.org").
std::string endpoint_host(Endpoint endpoint);

// A release file on the code-hosting site:
// <base>/<repository>/releases/download/<tag>/<file>.
std::string release_download_url(std::string_view repository, std::string_view tag,
                                 std::string_view file);

}  // namespace quarvo::packages
