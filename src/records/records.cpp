#include "records/records.hpp"

#include "platform/protect.hpp"

namespace quarvo::records {
namespace {

constexpr std::array<std::string_view, 13> kKindNames = {
    "node",  "php",    "python",     "mysql",   "postgres", "redis", "mongodb",
    "caddy", "nginx",  "apache",     "phpmyadmin", "mailpit", "custom"};

// A password as the file or a command gives it.
Secret read_secret(std::string text, Secrets secrets) {
  if (secrets == Secrets::Protected && platform::looks_protected(text)) {
    auto plain = platform::unprotect_secret(text);
    return Secret::stored(std::move(text), plain ? std::optional<std::string>(std::move(*plain)) : std::nullopt);
  }
  if (secrets == Secrets::Protected) return Secret::stored_plain(std::move(text));
  return Secret(std::move(text));
}

// The text of a password in the file or in an answer; none for an answer's unreadable password.
Result<std::optional<std::string>> secret_text(const Secret& secret, Secrets secrets) {
  if (secrets == Secrets::Plain) {
    if (!secret.readable()) return std::optional<std::string>{};
    return std::optional<std::string>(secret.plain());
  }
  if (secret.protected_text()) return secret.protected_text();
  auto sealed = platform::protect_secret(secret.plain());
  if (!sealed) {
    if (secret.was_stored_plain()) return std::optional<std::string>(secret.plain());
    return fail(std::move(sealed.error()));
  }
  return std::optional<std::string>(std::move(*sealed));
}

json::Ordered optional_text(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace

Secret Secret::stored(std::string protected_text, std::optional<std::string> plain) {
  Secret s;
  s.readable_ = plain.has_value();
  s.plain_ = std::move(plain).value_or(std::string());
  s.protected_ = std::move(protected_text);
  return s;
}

Secret Secret::stored_plain(std::string plain) {
  Secret s(std::move(plain));
  s.stored_plain_ = true;
  return s;
}

bool Secret::operator==(const Secret& other) const {
  if (readable_ != other.readable_) return false;
  return readable_ ? plain_ == other.plain_ : protected_ == other.protected_;
}

std::string_view service_kind_name(ServiceKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

Result<ServiceKind> service_kind_variant(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ServiceKind>(i);
  }
  return fail(json::unknown_variant(name, {"node", "php", "python", "mysql", "postgres", "redis",
                                           "mongodb", "caddy", "nginx", "apache", "phpmyadmin",
                                           "mailpit", "custom"}));
}

Result<ServiceKind> deserialize_service_kind(const json::Value& v) {
  auto name = json::read_string(v);
  if (!name) return fail(name.error());
  return service_kind_variant(*name);
}

Result<WebSettings> read_web_settings(const json::Value& v) {
  WebSettings w;
  auto r = json::read_struct(
      v, "WebSettings",
      {
          json::defaulted("docRoot", w.doc_root, json::read_string),
          json::required("upstream", w.upstream, json::read_string),
          json::optional("upstreamServiceId", w.upstream_service_id, json::read_string),
      });
  if (!r) return fail(r.error());
  return w;
}

Result<PhpSettings> read_php_settings(const json::Value& v) {
  PhpSettings p;
  auto r = json::read_struct(v, "PhpSettings",
                             {
                                 json::required("mode", p.mode, json::read_string),
                                 json::defaulted("workers", p.workers, json::read_u16),
                                 json::defaulted("extensions", p.extensions, json::read_string_list),
                                 json::defaulted("ini", p.ini, json::read_string_map),
                             });
  if (!r) return fail(r.error());
  return p;
}

Result<BlueprintMeta> read_blueprint_meta(const json::Value& v, Secrets secrets) {
  BlueprintMeta b;
  std::optional<std::string> admin_password;
  std::string db_password;
  auto r = json::read_struct(v, "BlueprintMeta",
                             {
                                 json::required("id", b.id, json::read_string),
                                 json::required("version", b.version, json::read_string),
                                 json::required("siteUrl", b.site_url, json::read_string),
                                 json::optional("adminUrl", b.admin_url, json::read_string),
                                 json::optional("adminUser", b.admin_user, json::read_string),
                                 json::optional("adminPassword", admin_password, json::read_string),
                                 json::required("dbName", b.db_name, json::read_string),
                                 json::required("dbUser", b.db_user, json::read_string),
                                 json::required("dbPassword", db_password, json::read_string),
                             });
  if (!r) return fail(r.error());
  if (admin_password) b.admin_password = read_secret(std::move(*admin_password), secrets);
  b.db_password = read_secret(std::move(db_password), secrets);
  return b;
}

Result<ServiceConfig> read_service_config(const json::Value& v) {
  ServiceConfig s;
  auto r = json::read_struct(v, "ServiceConfig",
                             {
                                 json::required("id", s.id, json::read_string),
                                 json::required("envId", s.env_id, json::read_string),
                                 json::required("catalogId", s.catalog_id, json::read_string),
                                 json::required("kind", s.kind, deserialize_service_kind),
                                 json::required("name", s.name, json::read_string),
                                 json::optional("port", s.port, json::read_u16),
                                 json::required("autoStart", s.auto_start, json::read_bool),
                                 json::optional("command", s.command, json::read_string),
                                 json::optional("args", s.args, json::read_string_list),
                                 json::defaulted("env", s.env, json::read_string_map),
                                 json::optional("web", s.web, read_web_settings),
                                 json::optional("php", s.php, read_php_settings),
                             });
  if (!r) return fail(r.error());
  return s;
}

Result<Environment> read_environment(const json::Value& v, Secrets secrets) {
  Environment e;
  const auto read_services = [](const json::Value& list) { return json::read_list(list, read_service_config); };
  const auto read_blueprint = [secrets](const json::Value& b) { return read_blueprint_meta(b, secrets); };
  auto r = json::read_struct(v, "Environment",
                             {
                                 json::required("id", e.id, json::read_string),
                                 json::required("name", e.name, json::read_string),
                                 json::required("slug", e.slug, json::read_string),
                                 json::required("path", e.path, json::read_string),
                                 json::required("domain", e.domain, json::read_string),
                                 json::optional("proxyServiceId", e.proxy_service_id, json::read_string),
                                 json::defaulted("envVars", e.env_vars, json::read_string_map),
                                 json::required("services", e.services, read_services),
                                 json::required("createdAt", e.created_at, json::read_string),
                                 json::optional("template", e.template_id, json::read_string),
                                 json::optional("blueprint", e.blueprint, read_blueprint),
                             });
  if (!r) return fail(r.error());
  return e;
}

Result<std::vector<Environment>> read_environment_list(const json::Value& v, Secrets secrets) {
  return json::read_list(v, [secrets](const json::Value& e) { return read_environment(e, secrets); });
}

json::Ordered web_settings_json(const WebSettings& w) {
  json::Ordered o = json::Ordered::object();
  o["docRoot"] = w.doc_root;
  o["upstream"] = w.upstream;
  o["upstreamServiceId"] = optional_text(w.upstream_service_id);
  return o;
}

json::Ordered php_settings_json(const PhpSettings& p) {
  json::Ordered o = json::Ordered::object();
  o["mode"] = p.mode;
  o["workers"] = p.workers;
  o["extensions"] = json::from_list(p.extensions);
  o["ini"] = json::from_map(p.ini);
  return o;
}

Result<json::Ordered> blueprint_meta_json(const BlueprintMeta& b, Secrets secrets) {
  json::Ordered o = json::Ordered::object();
  o["id"] = b.id;
  o["version"] = b.version;
  o["siteUrl"] = b.site_url;
  if (b.admin_url) o["adminUrl"] = *b.admin_url;
  if (b.admin_user) o["adminUser"] = *b.admin_user;
  if (b.admin_password) {
    auto text = secret_text(*b.admin_password, secrets);
    if (!text) return fail(std::move(text.error()));
    if (*text) o["adminPassword"] = std::move(**text);
  }
  o["dbName"] = b.db_name;
  o["dbUser"] = b.db_user;
  auto text = secret_text(b.db_password, secrets);
  if (!text) return fail(std::move(text.error()));
  o["dbPassword"] = text->value_or(std::string());
  return o;
}

json::Ordered service_config_json(const ServiceConfig& s) {
  json::Ordered o = json::Ordered::object();
  o["id"] = s.id;
  o["envId"] = s.env_id;
  o["catalogId"] = s.catalog_id;
  o["kind"] = service_kind_name(s.kind);
  o["name"] = s.name;
  o["port"] = s.port ? json::Ordered(*s.port) : json::Ordered(nullptr);
  o["autoStart"] = s.auto_start;
  if (s.command) o["command"] = *s.command;
  if (s.args) o["args"] = json::from_list(*s.args);
  o["env"] = json::from_map(s.env);
  if (s.web) o["web"] = web_settings_json(*s.web);
  if (s.php) o["php"] = php_settings_json(*s.php);
  return o;
}

Result<json::Ordered> environment_json(const Environment& e, Secrets secrets) {
  json::Ordered o = json::Ordered::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["slug"] = e.slug;
  o["path"] = e.path;
  o["domain"] = e.domain;
  o["proxyServiceId"] = optional_text(e.proxy_service_id);
  o["envVars"] = json::from_map(e.env_vars);
  json::Ordered services = json::Ordered::array();
  for (const auto& s : e.services) services.push_back(service_config_json(s));
  o["services"] = std::move(services);
  o["createdAt"] = e.created_at;
  if (e.template_id) o["template"] = *e.template_id;
  if (e.blueprint) {
    auto b = blueprint_meta_json(*e.blueprint, secrets);
    if (!b) return fail(b.error());
    o["blueprint"] = std::move(*b);
  }
  return o;
}

}  // namespace quarvo::records
