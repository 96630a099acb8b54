#pragma once
// The TLS server configuration for one host name: its host certificate (tls/host_cert.hpp) and
// key, TLS 1.2 and 1.3, the groups X25519, P-256 and P-384, no client certificates, the host
// certificate alone as the chain, and "http/1.1" as the only application protocol: a client that
// offers protocols without it fails the handshake (the proxy speaks HTTP/1.1 only; a client
// that offers none is served HTTP/1.1).
//
// Built once per host and kept in HOST_CERT_CACHE until the CA changes or the certificate has 30
// days left, so a connection normally costs one lookup before its handshake.
//
// Blocking (files, certificate issuing): run on the blocking pool.

#include <memory>
#include <string_view>

#include <openssl/ssl.h>

#include "util/result.hpp"

namespace quarvo::tls {

// The cached configuration for `host`, or a new one (stored in the cache). Errors are
// issue_host_cert's texts, or the file or TLS library's text for the step that failed.
Result<std::shared_ptr<SSL_CTX>> server_config_for_host(std::string_view host);

// A configuration from a PEM certificate and key, as above.
Result<std::shared_ptr<SSL_CTX>> build_server_config(std::string_view cert_pem, std::string_view key_pem);

}  // namespace quarvo::tls
