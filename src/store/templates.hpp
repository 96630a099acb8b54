#pragma once
// The built-in environment templates: fixed data of the program. A template names the typical
// services of an environment as slots and carries the settings a service created for a slot gets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "records/records.hpp"

namespace quarvo::store {

struct TemplateWeb {
  std::optional<std::string> doc_root;
  std::optional<std::string> upstream;  // "php", "proxy" or "static"
};

struct TemplatePhp {
  std::optional<std::string> mode;  // "builtin" or "fastcgi"
  std::optional<uint16_t> workers;
};

// One slot of a template.
struct TemplateService {
  records::ServiceKind kind = records::ServiceKind::Custom;
  std::string name;  // matched against the names of the requested services
  std::optional<std::string> catalog_id;
  std::optional<TemplateWeb> web;
  std::optional<TemplatePhp> php;
};

struct EnvTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;  // an icon of the interface's icon set
  std::vector<TemplateService> services;
};

// The eight templates, in their fixed order; a new list at every call.
std::vector<EnvTemplate> builtin_templates();

// A kind as the JSON string of its lower-case name.
json::Ordered serialize_service_kind(records::ServiceKind kind);

// The body of templates_list: the compact JSON array of the templates. Optional members that are
// unset are left out, never written as null.
std::string templates_list();

}  // namespace quarvo::store
