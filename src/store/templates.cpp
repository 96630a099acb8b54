/*
 * Builds the fixed list of environment templates and writes it out as compact JSON. Small slot
 * builders fill the aggregates, builtin_templates assembles them into a new vector, and
 * templates_list walks that vector and hands each slot to slot_json. No list is kept between
 * calls, so a caller may change the vector it gets without affecting later calls.
 */
#include "store/templates.hpp"

namespace quarvo::store {

using records::ServiceKind;
using records::service_kind_name;

namespace {

// The braces fill TemplateService by position: kind, name, catalog_id, web, php. Reordering its
// members means reordering the values in all three builders. A std::nullopt doc_root leaves the
// key out, so the slot of "node-nginx" gives web as {"upstream":"proxy"}.
TemplateService web_slot(ServiceKind kind, std::optional<std::string> doc_root, std::string upstream) {
  return {kind, "web", std::nullopt, TemplateWeb{std::move(doc_root), std::move(upstream)}, std::nullopt};
}

// Without a worker count only the mode is written: the "php" template's slot gives php as
// {"mode":"builtin"}.
TemplateService php_slot(std::string name, std::string mode, std::optional<uint16_t> workers) {
  return {ServiceKind::Php, std::move(name), std::nullopt, std::nullopt,
          TemplatePhp{std::move(mode), workers}};
}

TemplateService plain_slot(ServiceKind kind, std::string name) {
  return {kind, std::move(name), std::nullopt, std::nullopt, std::nullopt};
}

json::Ordered slot_json(const TemplateService& slot) {
  json::Ordered o = json::Ordered::object();
  o["kind"] = serialize_service_kind(slot.kind);
  o["name"] = slot.name;
  // The builders above leave catalog_id unset, so the built-in slots carry no catalogId key.
  if (slot.catalog_id) o["catalogId"] = *slot.catalog_id;
  // The outer test decides whether the web object appears, the inner ones which keys it has; a
  // record with both members unset would still give an empty object.
  if (slot.web) {
    json::Ordered web = json::Ordered::object();
    if (slot.web->doc_root) web["docRoot"] = *slot.web->doc_root;
    if (slot.web->upstream) web["upstream"] = *slot.web->upstream;
    o["web"] = std::move(web);
  }
  if (slot.php) {
    json::Ordered php = json::Ordered::object();
    if (slot.php->mode) php["mode"] = *slot.php->mode;
    if (slot.php->workers) php["workers"] = *slot.php->workers;
    o["php"] = std::move(php);
  }
  return o;
}

}  // namespace

std::vector<EnvTemplate> builtin_templates() {
  using K = ServiceKind;
  // In the PHP templates "php" is both the upstream value of the web slot and the name of the PHP
  // slot. Nothing here links the two, so renaming the slot doesn't change the upstream.
  return {
      {"blank", "Blank", "Empty folder. Add services yourself.", "Folder", {}},
      {"php-nginx",
       "PHP app (Nginx)",
       "Nginx + PHP FastCGI workers + MariaDB. Routes through public/index.php (Laravel, Symfony).",
       "Server",
       {web_slot(K::Nginx, "public", "php"), php_slot("php", "fastcgi", 4), plain_slot(K::Mysql, "db")}},
      {"php-apache",
       "PHP app (Apache)",
       "Apache + PHP FastCGI workers + MariaDB. .htaccess works.",
       "Server",
       {web_slot(K::Apache, "public", "php"), php_slot("php", "fastcgi", 4), plain_slot(K::Mysql, "db")}},
      {"node-nginx",
       "Node app (Nginx)",
       "Nginx in front of a Node server, like a typical deployment.",
       "Hexagon",
       {web_slot(K::Nginx, std::nullopt, "proxy"), plain_slot(K::Node, "app")}},
      {"static",
       "Static site",
       "HTML, CSS and JS in public/, served by Nginx.",
       "FileCode",
       {web_slot(K::Nginx, "public", "static")}},
      {"php",
       "PHP (dev server)",
       "PHP's built-in server. Quick, not production-like.",
       "Code2",
       {php_slot("web", "builtin", std::nullopt)}},
      {"node-http", "Node.js HTTP", "Minimal Node server reading PORT.", "Hexagon", {plain_slot(K::Node, "web")}},
      {"python-http",
       "Python HTTP",
       "Python http.server with a starter page.",
       "Terminal",
       {plain_slot(K::Python, "web")}},
  };
}

json::Ordered serialize_service_kind(ServiceKind kind) { return std::string(service_kind_name(kind)); }

std::string templates_list() {
  json::Ordered list = json::Ordered::array();
  // The temporary vector lives until the loop ends, so the references to its templates stay valid.
  for (const auto& t : builtin_templates()) {
    json::Ordered o = json::Ordered::object();
    o["id"] = t.id;
    o["name"] = t.name;
    o["description"] = t.description;
    o["icon"] = t.icon;
    // The array is written even when a template has no slots: "blank" gets an empty services list,
    // not a missing key.
    json::Ordered services = json::Ordered::array();
    for (const auto& slot : t.services) services.push_back(slot_json(slot));
    o["services"] = std::move(services);
    list.push_back(std::move(o));
  }
  return json::compact(list);
}

}  // namespace quarvo::store
