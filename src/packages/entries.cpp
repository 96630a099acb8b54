#include "packages/entries.hpp"

#include "json/read.hpp"

namespace quarvo::packages {

Result<CatalogEntry> read_catalog_entry(const json::Value& v) {
  CatalogEntry e;
  e.source = "builtin";
  auto r = json::read_struct(
      v, "CatalogEntry",
      {
          json::required("id", e.id, json::read_string),
          json::required("kind", e.kind, records::deserialize_service_kind),
          json::required("name", e.name, json::read_string),
          json::required("version", e.version, json::read_string),
          json::required("description", e.description, json::read_string),
          json::required("platform", e.platform, json::read_string),
          json::required("arch", e.arch, json::read_string),
          json::required("downloadUrl", e.download_url, json::read_string),
          json::required("archive", e.archive, json::read_string),
          json::required("stripComponents", e.strip_components, json::read_u32),
          json::required("binPath", e.bin_path, json::read_string),
          json::optional("defaultPort", e.default_port, json::read_u16),
          json::required("isServer", e.is_server, json::read_bool),
          json::defaulted("source", e.source, json::read_string),
      });
  if (!r) return fail(r.error());
  return e;
}

Result<InstalledPackage> read_installed_package(const json::Value& v) {
  InstalledPackage p;
  auto r = json::read_struct(v, "InstalledPackage",
                             {
                                 json::required("catalogId", p.catalog_id, json::read_string),
                                 json::required("version", p.version, json::read_string),
                                 json::required("dir", p.dir, json::read_string),
                                 json::required("installedAt", p.installed_at, json::read_string),
                             });
  if (!r) return fail(r.error());
  return p;
}

json::Ordered catalog_entry_document(const CatalogEntry& e) {
  json::Ordered out = json::Ordered::object();
  out["id"] = e.id;
  out["kind"] = std::string(records::service_kind_name(e.kind));
  out["name"] = e.name;
  out["version"] = e.version;
  out["description"] = e.description;
  out["platform"] = e.platform;
  out["arch"] = e.arch;
  out["downloadUrl"] = e.download_url;
  out["archive"] = e.archive;
  out["stripComponents"] = e.strip_components;
  out["binPath"] = e.bin_path;
  if (e.default_port) out["defaultPort"] = *e.default_port;
  out["isServer"] = e.is_server;
  out["source"] = e.source;
  return out;
}

json::Ordered installed_package_document(const InstalledPackage& p) {
  json::Ordered out = json::Ordered::object();
  out["catalogId"] = p.catalog_id;
  out["version"] = p.version;
  out["dir"] = p.dir;
  out["installedAt"] = p.installed_at;
  return out;
}

std::string catalog_entry_serialize(const CatalogEntry& entry) {
  return json::compact(catalog_entry_document(entry));
}

std::string package_record_json(const CatalogEntry& entry) { return catalog_entry_serialize(entry); }

std::string installed_package_json(const InstalledPackage& row) {
  return json::compact(installed_package_document(row));
}

}  // namespace quarvo::packages
