#include "blueprints/site_files.hpp"

namespace quarvo::blueprints {
namespace {

constexpr std::string_view kApacheHeadBefore = "# Apache site config for \"";
constexpr std::string_view kApacheHeadAfter = R"~~(" — the body of a `<VirtualHost>`.
#
# This file belongs to the project: commit it. Quarvo wraps it in its own generated httpd.conf (listen
# port, ServerName, modules, balancers, logs) and never overwrites it (except "Reset to default").
# .htaccess files inside the document root work as on shared hosting (AllowOverride All).
#
# `${QUARVO_DOCROOT}` is the absolute document root; Quarvo defines it locally. In production use
# `Define QUARVO_DOCROOT /var/www/site/public` (or write the path in). `balancer://php/` and
# `balancer://app/` are named proxy balancers. Locally they point at this environment's php-cgi FastCGI
# workers and app server. In production define the same names, e.g.
#   <Proxy "balancer://php/">  BalancerMember "unix:/run/php/php8.3-fpm.sock|fcgi://localhost"  </Proxy>
#   <Proxy "balancer://app/">  BalancerMember "http://127.0.0.1:3000"  </Proxy>
# (needs mod_proxy, mod_proxy_fcgi, mod_proxy_http, mod_proxy_balancer, mod_rewrite, mod_headers).

)~~";

constexpr std::string_view kNginxHeadBefore = "# Nginx site config for \"";
constexpr std::string_view kNginxHeadAfter = R"~~(" — the body of a `server { }` block.
#
# This file belongs to the project: commit it. Quarvo wraps it in its own generated nginx.conf
# (listen port, server_name, upstream addresses, logs, temp paths) and never overwrites it
# (except "Reset to default"). Nginx runs with the project folder as its prefix, so relative
# paths such as `root public;` resolve inside the project, like a path relative to a deploy dir.
#
# `php` and `app` are named upstreams. Locally Quarvo points `php` at this environment's php-cgi
# FastCGI workers and `app` at its app server. In production define the same names, e.g.
#   upstream php { server unix:/run/php/php8.3-fpm.sock; }   # PHP-FPM
#   upstream app { server 127.0.0.1:3000; }                  # Node / Python / ...
# and include this file from your real server block.

)~~";

constexpr std::string_view kApachePhpBody = R"~~(DocumentRoot "${QUARVO_DOCROOT}"

<Directory "${QUARVO_DOCROOT}">
    Options -Indexes +FollowSymLinks
    AllowOverride All
    Require all granted
    DirectoryIndex index.php index.html
</Directory>

# PHP runs on the `php` balancer (FastCGI workers).
<FilesMatch "\.php$">
    SetHandler "proxy:balancer://php/"
</FilesMatch>

)~~";

constexpr std::string_view kApacheWordpress = R"~~(# Never serve the config file or PHP files dropped into uploads.
<Files "wp-config.php">
    Require all denied
</Files>
<LocationMatch "^/wp-content/uploads/.*\.php$">
    Require all denied
</LocationMatch>

)~~";

constexpr std::string_view kApacheDrupal = R"~~(# Private files, scripts in the files directory, and vendor code are not for the web.
<LocationMatch "^/sites/[^/]+/private/">
    Require all denied
</LocationMatch>
<LocationMatch "^/sites/[^/]+/files/.*\.php$">
    Require all denied
</LocationMatch>
<LocationMatch "/vendor/.*\.php$">
    Require all denied
</LocationMatch>
<FilesMatch "^(composer\.(json|lock)|web\.config)$">
    Require all denied
</FilesMatch>

)~~";

constexpr std::string_view kApacheDotfiles = R"~~(# Hide dotfiles and dot-folders (.env, .git, .quarvo, ...) but allow ACME / .well-known.
<LocationMatch "/\.(?!well-known)">
    Require all denied
</LocationMatch>
)~~";

constexpr std::string_view kNginxWordpress = R"~~(root public;
index index.php index.html;
charset utf-8;

location = /favicon.ico { log_not_found off; access_log off; }
location = /robots.txt  { try_files $uri $uri/ /index.php?$args; log_not_found off; access_log off; }

# Hide dotfiles (.quarvo, .git, .env, ...) but allow ACME / .well-known.
location ~ /\.(?!well-known) {
    deny all;
}

# Never serve the config file or PHP files dropped into uploads.
location = /wp-config.php {
    deny all;
}
location ~* /(?:uploads|files)/.*\.php$ {
    deny all;
}

# Pretty permalinks: unknown paths go to WordPress.
location / {
    try_files $uri $uri/ /index.php?$args;
}

location ~ \.php$ {
    fastcgi_split_path_info ^(.+\.php)(/.+)$;
    try_files $fastcgi_script_name =404;
    fastcgi_pass php;
    fastcgi_index index.php;
    fastcgi_param SCRIPT_FILENAME $realpath_root$fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
    include fastcgi_params;
    fastcgi_read_timeout 300s;
}
)~~";

constexpr std::string_view kNginxLaravel = R"~~(root public;
index index.php;
charset utf-8;

add_header X-Frame-Options "SAMEORIGIN";
add_header X-Content-Type-Options "nosniff";

# Front controller: unknown paths go to public/index.php.
location / {
    try_files $uri $uri/ /index.php?$query_string;
}

location = /favicon.ico { access_log off; log_not_found off; }
location = /robots.txt  { access_log off; log_not_found off; }

error_page 404 /index.php;

# Only the front controller runs as PHP.
location ~ ^/index\.php(/|$) {
    fastcgi_pass php;
    fastcgi_param SCRIPT_FILENAME $realpath_root$fastcgi_script_name;
    include fastcgi_params;
    fastcgi_hide_header X-Powered-By;
    fastcgi_read_timeout 300s;
}

# Hide dotfiles (.env, .git, ...) but allow ACME / .well-known.
location ~ /\.(?!well-known).* {
    deny all;
}
)~~";

constexpr std::string_view kNginxDrupal = R"~~(root public;
index index.php;
charset utf-8;

# Adapted from the official Drupal recipe: https://www.nginx.com/resources/wiki/start/topics/recipes/drupal/
location = /favicon.ico { log_not_found off; access_log off; }
location = /robots.txt  { allow all; log_not_found off; access_log off; }

# Text and log files are not for the web.
location ~* \.(txt|log)$ {
    deny all;
}

location ~ \..*/.*\.php$ {
    return 403;
}

# Private files.
location ~ ^/sites/.*/private/ {
    return 403;
}

# No scripts in the files directory.
location ~ ^/sites/[^/]+/files/.*\.php$ {
    deny all;
}

# Allow "Well-Known URIs" (RFC 5785), hide every other dotfile.
location ~* ^/.well-known/ {
    allow all;
}
location ~ (^|/)\. {
    return 403;
}

# Don't allow direct access to PHP files in vendor/.
location ~ /vendor/.*\.php$ {
    deny all;
    return 404;
}

# Protect source files and backups from prying eyes.
location ~* \.(engine|inc|install|make|module|profile|po|sh|.*sql|theme|twig|tpl(\.php)?|xtmpl|yml)(~|\.sav|\.bak|\.orig|\.save)?$|composer\.(lock|json)$|web\.config$|^#.*#$|\.php(~|\.sav|\.bak|\.orig|\.save)$ {
    deny all;
    return 404;
}

# Clean URLs.
location / {
    try_files $uri /index.php?$query_string;
}

location @rewrite {
    rewrite ^ /index.php;
}

# Image styles are generated on first request.
location ~ ^/sites/.*/files/styles/ {
    try_files $uri @rewrite;
}

# Private files served by Drupal.
location ~ ^(/[a-z\-]+)?/system/files/ {
    try_files $uri /index.php?$query_string;
}

location ~ '\.php$|^/update.php' {
    fastcgi_split_path_info ^(.+?\.php)(|/.*)$;
    try_files $fastcgi_script_name =404;
    fastcgi_pass php;
    fastcgi_param HTTP_PROXY "";
    fastcgi_param SCRIPT_FILENAME $realpath_root$fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
    include fastcgi_params;
    fastcgi_read_timeout 300s;
}

location ~* \.(js|css|png|jpg|jpeg|gif|ico|svg|webp)$ {
    try_files $uri @rewrite;
    log_not_found off;
}
)~~";

// The name as it goes into the comment: control characters (C0, DEL) become spaces.
std::string comment_safe(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

std::string blueprint_site_config(BlueprintKind blueprint, records::ServiceKind web_server, std::string_view env_name) {
  const std::string name = comment_safe(env_name);
  std::string out;
  if (web_server == records::ServiceKind::Apache) {
    out.append(kApacheHeadBefore).append(name).append(kApacheHeadAfter);
    out.append(kApachePhpBody);
    if (blueprint == BlueprintKind::Wordpress) out.append(kApacheWordpress);
    if (blueprint == BlueprintKind::Drupal) out.append(kApacheDrupal);
    out.append(kApacheDotfiles);
    return out;
  }
  out.append(kNginxHeadBefore).append(name).append(kNginxHeadAfter);
  switch (blueprint) {
    case BlueprintKind::Wordpress: out.append(kNginxWordpress); break;
    case BlueprintKind::Laravel: out.append(kNginxLaravel); break;
    case BlueprintKind::Drupal: out.append(kNginxDrupal); break;
  }
  return out;
}

}  // namespace quarvo::blueprints
