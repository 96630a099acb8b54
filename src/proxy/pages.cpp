#include "proxy/pages.hpp"

#include <fmt/format.h>

#include "util/host_name.hpp"
#include "util/utf8.hpp"

namespace quarvo::proxy {
namespace {

// The document's ten lines, joined by line feeds, with no line feed after the last.
constexpr std::string_view kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
constexpr std::string_view kAfterTitle =
    "</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><style>\n"
    "*{box-sizing:border-box}body{margin:0;min-height:100vh;display:flex;align-items:center;"
    "justify-content:center;background:#0b0d12;color:#e6e8ee;font:15px/1.6 system-ui,Segoe UI,sans-serif}\n"
    ".card{max-width:520px;width:calc(100% - 48px);background:#12151c;border:1px solid #232834;"
    "border-radius:16px;padding:32px}\n"
    ".brand{display:inline-flex;align-items:center;gap:8px;font-weight:600;color:#a78bfa;"
    "font-size:13px;letter-spacing:.04em;text-transform:uppercase;margin-bottom:16px}\n"
    ".dot{width:8px;height:8px;border-radius:50%;background:#8b5cf6;box-shadow:0 0 12px #8b5cf6}\n"
    "h1{margin:0 0 8px;font-size:22px}p{margin:0 0 12px;color:#9aa3b5}code{background:#1a1e28;"
    "border:1px solid #232834;padding:1px 6px;border-radius:6px;color:#c4b5fd}\n"
    "ul{list-style:none;padding:0;margin:16px 0 0}li{border:1px solid #232834;border-radius:10px;"
    "padding:10px 14px;margin-bottom:8px;display:flex;justify-content:space-between}\n"
    "a{color:#a78bfa;text-decoration:none}a:hover{text-decoration:underline}li span{color:#9aa3b5;"
    "font-size:13px}\n"
    "</style></head><body><div class=\"card\"><div class=\"brand\"><span class=\"dot\"></span>Quarvo</div>";
constexpr std::string_view kTail = "</div></body></html>";

// Whether the name of a Host value is one only this machine answers for: localhost or a name
// under .localhost (a trailing "." changes nothing).
bool local_name(std::string_view host_value) {
  const std::string name = util::trim_trailing_dots(util::ascii_lower(host_value.substr(0, host_value.find(':'))));
  return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page_document(std::string_view title, std::string_view inner_html) {
  std::string out;
  out.reserve(kHead.size() + kAfterTitle.size() + kTail.size() + title.size() + inner_html.size() + 32);
  out.append(kHead).append(html_escape(title)).append(kAfterTitle).append(inner_html).append(kTail);
  return out;
}

std::string env_list_item(uint16_t listener_port, std::string_view listener_scheme,
                          const records::Environment& env) {
  const std::string domain = html_escape(env.domain);
  return fmt::format("<li><a href=\"{}://{}:{}\">{}</a><span>{}</span></li>", listener_scheme, domain,
                     listener_port, domain, html_escape(env.name));
}

std::string not_found_page(std::string_view shown_host, uint16_t listener_port,
                           std::string_view listener_scheme,
                           const std::vector<records::Environment>& envs) {
  const std::string heading = fmt::format("<h1>No environment for <code>{}</code></h1>", html_escape(shown_host));
  if (!local_name(shown_host)) return page_document("Not found", heading);
  std::string list;
  if (envs.empty()) {
    list = "<p>No environments yet. Create one in the Quarvo app.</p>";
  } else {
    list = "<ul>";
    for (const auto& env : envs) list += env_list_item(listener_port, listener_scheme, env);
    list += "</ul>";
  }
  return page_document("Not found", heading + "<p>Known environments:</p>" + list);
}

std::string not_running_page(const records::Environment& env) {
  return page_document(
      "Service not running",
      fmt::format("<h1>{} is not running</h1><p>Nothing is listening for <code>{}</code> yet.</p>"
                  "<p>Open Quarvo and press <b>Start</b> on this environment, then refresh.</p>",
                  html_escape(env.name), html_escape(env.domain)));
}

std::string no_web_service_page(const records::Environment& env) {
  return page_document(
      "No web service",
      fmt::format("<h1>{} has no web service</h1><p>No service of this environment answers web requests at "
                  "<code>{}</code>.</p><p>Add a web server or an app service to it in Quarvo, then refresh.</p>",
                  html_escape(env.name), html_escape(env.domain)));
}

std::string tool_unavailable_page(std::string_view tool_name, std::string_view message) {
  return page_document(fmt::format("{} unavailable", tool_name),
                       fmt::format("<h1>{} can't start</h1><p>{}</p><p>Open Quarvo to fix this, then refresh.</p>",
                                   html_escape(tool_name), html_escape(message)));
}

std::string tool_refused_page(std::string_view tool_name) {
  return page_document(fmt::format("{} refused", tool_name),
                       fmt::format("<h1>{0} answers only Quarvo's user</h1><p>This request came from a program of "
                                   "another user of this computer. {0} is logged in by Quarvo itself, so it answers "
                                   "only the programs of the user Quarvo runs as.</p>",
                                   html_escape(tool_name)));
}

std::string envs_unreadable_page(std::string_view reason) {
  return page_document("Environments unreadable",
                       fmt::format("<h1>Quarvo can't read its environments</h1><p>{}</p><p>Open Quarvo to fix "
                                   "this, then refresh.</p>",
                                   html_escape(reason)));
}

std::string bad_request_page() {
  return page_document("Bad request",
                       "<h1>Bad request</h1><p>This request's framing can't be read safely, so "
                       "Quarvo's proxy didn't pass it on.</p>");
}

std::string misdirected_page() {
  return page_document("Misdirected request",
                       "<h1>Misdirected request</h1><p>This connection was opened for another site, so Quarvo's "
                       "proxy didn't pass this request on.</p><p>Refresh the page to open a new connection.</p>");
}

std::string not_http_page() {
  return page_document("Bad gateway",
                       "<h1>Bad gateway</h1><p>The service answered with something that isn't HTTP, so Quarvo's "
                       "proxy didn't pass it on.</p><p>Check that the environment's service is a web server on its "
                       "port.</p>");
}

std::string head_too_large_page() {
  return page_document("Request too large",
                       "<h1>Request headers too large</h1><p>This request's headers are longer than the "
                       "16 KiB Quarvo's proxy takes, so it didn't pass the request on.</p><p>Large cookies "
                       "are the usual cause: clear this site's cookies, then refresh.</p>");
}

std::string plain_http_page() {
  return page_document("Bad request",
                       "<h1>This port speaks HTTPS</h1><p>A plain HTTP request was sent to Quarvo's "
                       "HTTPS port. Open the address with <code>https://</code> instead.</p>");
}

std::string simple_response(uint16_t status, std::string_view reason, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      status, reason, body.size());
  out.append(body);
  return out;
}

}  // namespace quarvo::proxy
