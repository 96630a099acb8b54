#include "packages/endpoints.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace quarvo::packages {
namespace {

struct Server {
  std::string_view base;
  std::string_view variable;
};

Server server(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::NodeDist: return {"https://nodejs.org", "QUARVO_ENDPOINT_NODEJS"};
    case Endpoint::PythonDownloads: return {"https://www.python.org", "QUARVO_ENDPOINT_PYTHON"};
    case Endpoint::PhpWindows: return {"https://windows.php.net", "QUARVO_ENDPOINT_PHP"};
    case Endpoint::MariadbArchive: return {"https://archive.mariadb.org", "QUARVO_ENDPOINT_MARIADB"};
    case Endpoint::NginxDownloads: return {"https://nginx.org", "QUARVO_ENDPOINT_NGINX"};
    case Endpoint::ApacheLounge: return {"https://www.apachelounge.com", "QUARVO_ENDPOINT_APACHE"};
    case Endpoint::PostgresBinaries:
      return {"https://get.enterprisedb.com", "QUARVO_ENDPOINT_POSTGRES"};
    case Endpoint::MongodbDownloads:
      return {"https://fastdl.mongodb.org", "QUARVO_ENDPOINT_MONGODB"};
    case Endpoint::PhpmyadminFiles:
      return {"https://files.phpmyadmin.net", "QUARVO_ENDPOINT_PHPMYADMIN_FILES"};
    case Endpoint::PhpmyadminSite:
      return {"https://www.phpmyadmin.net", "QUARVO_ENDPOINT_PHPMYADMIN"};
    case Endpoint::Github: return {"https://github.com", "QUARVO_ENDPOINT_GITHUB"};
    case Endpoint::GithubApi: return {"https://api.github.com", "QUARVO_ENDPOINT_GITHUB_API"};
    case Endpoint::Updates: return {"https://updates.quarvo.dev", "QUARVO_ENDPOINT_UPDATES"};
    case Endpoint::GithubRaw:
      return {"https://raw.githubusercontent.com", "QUARVO_ENDPOINT_GITHUB_RAW"};
    case Endpoint::ComposerSite: return {"https://getcomposer.org", "QUARVO_ENDPOINT_COMPOSER"};
    case Endpoint::WordpressDownloads:
      return {"https://wordpress.org", "QUARVO_ENDPOINT_WORDPRESS"};
    case Endpoint::WordpressApi: return {"https://api.wordpress.org", "QUARVO_ENDPOINT_WORDPRESS_API"};
  }
  return {"", ""};
}

}  // namespace

std::string_view endpoint_default(Endpoint endpoint) { return server(endpoint).base; }

std::string_view endpoint_variable(Endpoint endpoint) { return server(endpoint).variable; }

std::string endpoint_base(Endpoint endpoint) {
  const Server s = server(endpoint);
  std::string_view base = s.base;
  const char* value = std::getenv(std::string(s.variable).c_str());
  if (value != nullptr) {
    const std::string_view given = util::trim(value);
    if (!given.empty()) base = given;
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string endpoint_url(Endpoint endpoint, std::string_view path) {
  std::string url = endpoint_base(endpoint);
  url += path;
  return url;
}

std::string endpoint_host(Endpoint endpoint) {
  const std::string base = endpoint_base(endpoint);
  std::string_view rest = base;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string release_download_url(std::string_view repository, std::string_view tag,
                                 std::string_view file) {
  std::string url = endpoint_base(Endpoint::Github);
  url += '/';
  url += repository;
  url += "/releases/download/";
  url += tag;
  url += '/';
  url += file;
  return url;
}

}  // namespace quarvo::packages
