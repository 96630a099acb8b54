#pragma once
// The proxy's own pages, for a request it can't hand to an upstream: 404 for a host no
// environment claims (listing the environments as links when the name is localhost or under
// .localhost, a name only this machine gives), 502 for an environment whose service
// doesn't answer or that has no web service at all, 503 or 502 for a shared tool that can't
// start or doesn't answer, 403 for a shared tool asked for by another user's program, 503
// while environments.json can't be read, 400 for a request whose framing is refused or for
// plain HTTP sent to the HTTPS port, and 431 for a request head that is too long. Any web page
// can make a browser reach *.localhost, so these pages are all the proxy ever answers by
// itself, and every text put into them is escaped. Building is pure; connection.cpp writes the
// response and closes the connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"

namespace quarvo::proxy {

// The five characters that could add markup (" & ' < >) replaced by their references; every
// other character, non-ASCII included, copied unchanged.
std::string html_escape(std::string_view text);

// The shared HTML document with an escaped title and an inner fragment (already HTML).
std::string page_document(std::string_view title, std::string_view inner_html);

// One link of the 404 page's list: "<scheme>://<domain>:<port>", the domain and the name.
std::string env_list_item(uint16_t listener_port, std::string_view listener_scheme,
                          const records::Environment& env);

// The 404 page: "No environment for <shown_host>" and, when the host's name (the text before its
// first ":", in any case) is localhost or ends in ".localhost", every environment in stored order.
// Any other name (or "unknown", for a request without a Host) gets no list: a page elsewhere that
// made its own name point at this machine must learn nothing of the environments from it.
std::string not_found_page(std::string_view shown_host, uint16_t listener_port,
                           std::string_view listener_scheme,
                           const std::vector<records::Environment>& envs);

// The 502 page of an environment whose proxied service isn't reachable.
std::string not_running_page(const records::Environment& env);

// The 502 page of an environment with no service to show in a browser: it names no proxied
// service (its services are databases and caches), or that service has no port.
std::string no_web_service_page(const records::Environment& env);

// The page of a shared tool that can't start or doesn't answer, with the reason.
std::string tool_unavailable_page(std::string_view tool_name, std::string_view message);

// The 403 page of a shared tool asked for by a program of another user of this computer: the
// tool logs in by itself (the proxy adds its credential), so it answers only the programs of the
// user Quarvo runs as.
std::string tool_refused_page(std::string_view tool_name);

// The 503 page for environments that can't be read now (the reason says why), which is never
// taken for there being none.
std::string envs_unreadable_page(std::string_view reason);

// The page of a request refused for its framing.
std::string bad_request_page();

// The 431 page of a request whose head is longer than the proxy takes.
std::string head_too_large_page();

// The 421 page of a later request on a connection whose Host names another place than the
// connection's first request.
std::string misdirected_page();

// The 502 page of a service that answered with something that isn't HTTP.
std::string not_http_page();

// The 400 page for plain HTTP sent to the HTTPS listener.
std::string plain_http_page();

// The whole response that carries a page: status line, Content-Type, Content-Length (the body's
// length in bytes) and "Connection: close", then the body.
std::string simple_response(uint16_t status, std::string_view reason, std::string_view body);

}  // namespace quarvo::proxy
