#pragma once
// The records of the user's environments and their services, as every part holds, reads and
// writes them: Environment, ServiceConfig, WebSettings, PhpSettings, BlueprintMeta, ServiceKind.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "util/result.hpp"

namespace quarvo::records {

using StringMap = json::StringMap;

enum class ServiceKind : uint8_t {
  Node,
  Php,
  Python,
  Mysql,
  Postgres,
  Redis,
  Mongodb,
  Caddy,
  Nginx,
  Apache,
  Phpmyadmin,
  Mailpit,
  Custom,
};

inline constexpr std::array<ServiceKind, 13> kAllServiceKinds = {
    ServiceKind::Node,  ServiceKind::Php,    ServiceKind::Python,     ServiceKind::Mysql,
    ServiceKind::Postgres, ServiceKind::Redis, ServiceKind::Mongodb,  ServiceKind::Caddy,
    ServiceKind::Nginx, ServiceKind::Apache, ServiceKind::Phpmyadmin, ServiceKind::Mailpit,
    ServiceKind::Custom};

// The lower-case name ("node", "php", ...).
std::string_view service_kind_name(ServiceKind kind);
// The kind whose name equals the text exactly, or
// "unknown variant `{}`, expected one of `node`, `php`, ...".
Result<ServiceKind> service_kind_variant(std::string_view name);
// A kind from a JSON value that must be a text.
Result<ServiceKind> deserialize_service_kind(const json::Value& v);

struct WebSettings {
  std::string doc_root;
  std::string upstream;  // "php", "proxy" or "static"
  std::optional<std::string> upstream_service_id;
  bool operator==(const WebSettings&) const = default;
};

struct PhpSettings {
  std::string mode;  // "builtin" or "fastcgi"
  uint16_t workers = 4;
  std::vector<std::string> extensions;
  StringMap ini;
  bool operator==(const PhpSettings&) const = default;
};

// A password a record holds. Given in plain text by a command it is a new secret, which a save
// protects and which needs the protection key. Read from the file in its protected form it keeps
// that stored text, which a save writes back exactly as it was, key or no key: a value that can't
// be restored for this user (another user's file, a lost or damaged key) is never wrapped again,
// and reaches answers as no password. Read from the file in plain text (written before values
// were protected) it is protected by the next save that has a usable key, and otherwise written
// back as it was, so a key that can't be used never blocks a change that stores no new secret.
class Secret {
 public:
  Secret() = default;
  Secret(std::string plain) : plain_(std::move(plain)) {}
  Secret(const char* plain) : plain_(plain) {}

  // A protected value as the file holds it, with its plain text when it could be restored.
  static Secret stored(std::string protected_text, std::optional<std::string> plain);
  // A value the file holds in plain text.
  static Secret stored_plain(std::string plain);

  // The password; empty when it can't be restored.
  const std::string& plain() const { return plain_; }
  // False for a stored value that can't be restored for this user.
  bool readable() const { return readable_; }
  // The protected text it was read as; none for a new secret.
  const std::optional<std::string>& protected_text() const { return protected_; }
  // True when the file held it in plain text.
  bool was_stored_plain() const { return stored_plain_; }

  // Two secrets are equal when they hold the same password (or, unreadable, the same stored text).
  bool operator==(const Secret& other) const;

 private:
  std::string plain_;
  std::optional<std::string> protected_;
  bool readable_ = true;
  bool stored_plain_ = false;
};

struct BlueprintMeta {
  std::string id;
  std::string version;
  std::string site_url;
  std::optional<std::string> admin_url;
  std::optional<std::string> admin_user;
  std::optional<Secret> admin_password;
  std::string db_name;
  std::string db_user;
  Secret db_password;
  bool operator==(const BlueprintMeta&) const = default;
};

struct ServiceConfig {
  std::string id;
  std::string env_id;
  std::string catalog_id;
  ServiceKind kind = ServiceKind::Custom;
  std::string name;
  std::optional<uint16_t> port;
  bool auto_start = false;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  StringMap env;
  std::optional<WebSettings> web;
  std::optional<PhpSettings> php;
  bool operator==(const ServiceConfig&) const = default;
};

struct Environment {
  std::string id;
  std::string name;
  std::string slug;
  std::string path;
  std::string domain;
  std::optional<std::string> proxy_service_id;
  StringMap env_vars;
  std::vector<ServiceConfig> services;
  std::string created_at;
  std::optional<std::string> template_id;
  std::optional<BlueprintMeta> blueprint;
  bool operator==(const Environment&) const = default;
};

// How password values are read and written: the file keeps them protected for the current user;
// answers, events and command input carry them in plain text.
enum class Secrets { Plain, Protected };

// Readers. With Secrets::Protected a password value in the protected form is kept as stored and
// restored when it can be (Secret::stored); a plain value is taken as a new secret either way.
Result<WebSettings> read_web_settings(const json::Value& v);
Result<PhpSettings> read_php_settings(const json::Value& v);
Result<BlueprintMeta> read_blueprint_meta(const json::Value& v, Secrets secrets = Secrets::Plain);
Result<ServiceConfig> read_service_config(const json::Value& v);
Result<Environment> read_environment(const json::Value& v, Secrets secrets = Secrets::Plain);
// A JSON array of environments; one bad record fails the whole list.
Result<std::vector<Environment>> read_environment_list(const json::Value& v,
                                                       Secrets secrets = Secrets::Plain);

// Writers: the same keys, order and omissions in both forms. With Secrets::Protected a stored
// value is written back as it was read and a new secret is protected, which needs the key and can
// fail ("Couldn't protect a stored password: ..."). With Secrets::Plain a value that can't be
// restored is written as no password: an adminPassword is left out, a dbPassword is "".
json::Ordered web_settings_json(const WebSettings& w);
json::Ordered php_settings_json(const PhpSettings& p);
Result<json::Ordered> blueprint_meta_json(const BlueprintMeta& b, Secrets secrets = Secrets::Plain);
json::Ordered service_config_json(const ServiceConfig& s);
Result<json::Ordered> environment_json(const Environment& e, Secrets secrets = Secrets::Plain);

}  // namespace quarvo::records
