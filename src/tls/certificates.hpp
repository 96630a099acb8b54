#pragma once
// The certificate work of the local CA, apart from any file: the CA and host-certificate profiles,
// reading a stored CA back, the reuse test of a stored host pair, and serial numbers. Pure but for
// key generation and the random serials; `now` is always given (whole Unix seconds, UTC), so that
// every time boundary can be tested. Safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/ca.hpp"
#include "util/result.hpp"

namespace quarvo::tls {

// A new private key and the certificate made for it, both as the PEM texts we store.
struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

// The CA's subject common name: "Quarvo Local CA (<user>@<computer>)", the user from USERNAME,
// else USER, else "user"; the computer from COMPUTERNAME, else HOSTNAME, else "computer". A
// variable counts when it is set to valid UTF-8, even when empty.
std::string ca_common_name();

// A new P-256 key and its self-signed CA certificate, valid from now - 1 day to now + 3650 days,
// confined by name constraints to "localhost" and the names below it and to no IP address.
Result<KeyAndCert> build_ca(std::string_view common_name, int64_t now);

// The stored texts as a LocalCa. Errors: "Bad CA certificate: {}" when the certificate text is not
// PEM or its first block not X.509; "Bad CA key: {}" when the key text is not a PEM private key
// or is not the certificate's key.
Result<LocalCa> parse_ca(std::string cert_pem, std::string key_pem);

// A new P-256 key and a certificate for `host` signed by the CA, valid from now - 1 hour to now +
// 397 days. Does not judge the name: issue_host_cert does.
Result<KeyAndCert> build_host_cert(const LocalCa& ca, std::string_view host, int64_t now);
// The same for a key of the caller's (PEM), which the answer carries unchanged: one key may serve
// many certificates (those made in memory for names no environment has).
Result<KeyAndCert> build_host_cert(const LocalCa& ca, std::string_view host, int64_t now, std::string_view key_pem);

// The reuse test of a stored host pair: both texts parse, the key is the certificate's, the
// certificate has more than 30 days left, was issued by this CA (issuer name and authority key
// identifier) and has exactly one subject-alternative-name extension naming `host`. Answers the
// certificate's not-after time, or none.
std::optional<int64_t> check_host_pair(std::string_view cert_pem, std::string_view key_pem,
                                       std::string_view host, const LocalCa& ca, int64_t now);

// Sixteen bytes for a serial number, from two random version-4 UUIDs.
std::array<uint8_t, 16> random_serial();
// The mixing step: S[i] = U1[i] XOR (U2[i] rotated left by 3 bits), then the first byte made odd
// and below 0x80, so that the number is positive and has no leading zero byte.
std::array<uint8_t, 16> serial_from_uuids(const std::array<uint8_t, 16>& u1,
                                          const std::array<uint8_t, 16>& u2);

}  // namespace quarvo::tls
