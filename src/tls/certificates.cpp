#include "tls/certificates.hpp"

#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "tls/openssl.hpp"
#include "util/utf8.hpp"

namespace quarvo::tls {
namespace {

using ossl::Bytes;

constexpr int64_t kCaNotBeforeSlack = 86400;       // 1 day
constexpr int64_t kCaLifetime = 315360000;         // 3650 days
constexpr int64_t kHostNotBeforeSlack = 3600;      // 1 hour: a client clock a little behind
constexpr int64_t kHostLifetime = 397LL * 86400;   // the longest that browsers accept

// The first of the variables that is set to valid UTF-8, even when empty.
std::string first_variable(std::initializer_list<const char*> names, std::string_view otherwise) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && util::is_valid_utf8(value)) return value;
  }
  return std::string(otherwise);
}

Status set_serial(X509* cert) {
  const auto serial = random_serial();
  ossl::BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return fail(ossl::error_text("the serial number could not be set"));
  }
  return {};
}

// Common name, then organization "Quarvo", both as UTF8String whatever the library's string mask.
Result<ossl::NamePtr> subject_name(std::string_view common_name) {
  ossl::NamePtr name(X509_NAME_new());
  const auto add = [&](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!name || !add(NID_commonName, common_name) || !add(NID_organizationName, "Quarvo")) {
    return fail(ossl::error_text("the subject name could not be built"));
  }
  return name;
}

Status set_validity(X509* cert, int64_t not_before, int64_t not_after) {
  if (ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after)) == nullptr) {
    return fail(ossl::error_text("the validity could not be set"));
  }
  return {};
}

// An extension from OpenSSL's configuration syntax. Only fixed texts of ours go through it;
// anything derived from a name is built as a structure instead.
Status add_conf_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ossl::ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(ossl::error_text("a certificate extension could not be built"));
  }
  return {};
}

Status add_struct_extension(X509* cert, int nid, void* value) {
  if (X509_add1_ext_i2d(cert, nid, value, 0, X509V3_ADD_APPEND) != 1) {
    return fail(ossl::error_text("a certificate extension could not be built"));
  }
  return {};
}

Status sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    return fail(ossl::error_text("the certificate could not be signed"));
  }
  return {};
}

Result<KeyAndCert> to_pem(X509* cert, EVP_PKEY* key) {
  auto key_pem = ossl::private_key_pem(key);
  if (!key_pem) return fail(key_pem.error());
  auto cert_pem = ossl::certificate_pem(cert);
  if (!cert_pem) return fail(cert_pem.error());
  return KeyAndCert{std::move(*key_pem), std::move(*cert_pem)};
}

// The first common name, when it is held as one of the text types and is valid UTF-8.
std::string first_common_name(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_IA5STRING:
      break;
    default:
      return {};
  }
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
  return util::is_valid_utf8(text) ? text : std::string();
}

Bytes octets(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return {};
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}

std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// The CA's subject key identifier: the first 20 bytes of the SHA-256 of its public key.
Result<ossl::OctetPtr> key_identifier(X509* cert) {
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  if (key == nullptr) return fail(ossl::error_text("the certificate has no public key"));
  Bytes sha = ossl::digest(EVP_sha256(), ASN1_STRING_get0_data(key),
                           static_cast<size_t>(ASN1_STRING_length(key)));
  ossl::OctetPtr id(ASN1_OCTET_STRING_new());
  if (sha.size() < 20 || !id || ASN1_OCTET_STRING_set(id.get(), sha.data(), 20) != 1) {
    return fail(ossl::error_text("the key identifier could not be made"));
  }
  return id;
}

}  // namespace

std::string ca_common_name() {
  const std::string user = first_variable({"USERNAME", "USER"}, "user");
  const std::string computer = first_variable({"COMPUTERNAME", "HOSTNAME"}, "computer");
  return fmt::format("Quarvo Local CA ({}@{})", user, computer);
}

Result<KeyAndCert> build_ca(std::string_view common_name, int64_t now) {
  auto key = ossl::new_p256_key();
  if (!key) return fail(key.error());
  ERR_clear_error();
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(ossl::error_text("the certificate could not be started"));
  }
  if (auto s = set_serial(cert.get()); !s) return fail(s.error());
  auto name = subject_name(common_name);
  if (!name) return fail(name.error());
  if (X509_set_subject_name(cert.get(), name->get()) != 1 ||
      X509_set_issuer_name(cert.get(), name->get()) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return fail(ossl::error_text("the certificate could not be filled in"));
  }
  if (auto s = set_validity(cert.get(), now - kCaNotBeforeSlack, now + kCaLifetime); !s) {
    return fail(s.error());
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Name constraints are critical, so that a client that can't read them refuses the CA rather
  // than trusting it for every site. The excluded address ranges cover every IPv4 and IPv6 address.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_name_constraints,
       "critical,permitted;DNS:localhost,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::"},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto s = add_conf_extension(cert.get(), &ctx, nid, value); !s) return fail(s.error());
  }
  auto id = key_identifier(cert.get());
  if (!id) return fail(id.error());
  if (auto s = add_struct_extension(cert.get(), NID_subject_key_identifier, id->get()); !s) {
    return fail(s.error());
  }
  if (auto s = sign(cert.get(), key->get()); !s) return fail(s.error());
  return to_pem(cert.get(), key->get());
}

Result<LocalCa> parse_ca(std::string cert_pem, std::string key_pem) {
  auto der = ossl::first_pem_block(cert_pem);
  if (!der) return fail("Bad CA certificate: " + der.error());
  auto cert = ossl::parse_der_certificate(*der);
  if (!cert) return fail("Bad CA certificate: " + cert.error());
  auto key = ossl::read_private_key(key_pem);
  if (!key) return fail("Bad CA key: " + key.error());
  // A key saved without its certificate (a write cut short) must not pass as this CA's key.
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return fail("Bad CA key: the key does not belong to the CA certificate.");
  }
  LocalCa ca;
  const X509_NAME* subject = X509_get_subject_name(cert->get());
  ca.subject_cn = first_common_name(subject);
  ca.id = hex(ossl::digest(EVP_sha1(), der->data(), der->size()));
  ca.subject_der = ossl::name_der(subject);
  ca.subject_key_id = octets(X509_get0_subject_key_id(cert->get()));
  if (!ossl::unix_seconds(X509_get0_notAfter(cert->get()), ca.not_after)) {
    return fail("Bad CA certificate: its validity can't be read.");
  }
  ca.cert_der = std::move(*der);
  ca.cert_pem = std::move(cert_pem);
  ca.key_pem = std::move(key_pem);
  return ca;
}

Result<KeyAndCert> build_host_cert(const LocalCa& ca, std::string_view host, int64_t now) {
  return build_host_cert(ca, host, now, std::string_view());
}

Result<KeyAndCert> build_host_cert(const LocalCa& ca, std::string_view host, int64_t now, std::string_view key_pem) {
  auto ca_key = ossl::read_private_key(ca.key_pem);
  if (!ca_key) return fail(ca_key.error());
  auto ca_der = ossl::first_pem_block(ca.cert_pem);
  if (!ca_der) return fail(ca_der.error());
  auto ca_cert = ossl::parse_der_certificate(*ca_der);
  if (!ca_cert) return fail(ca_cert.error());
  auto key = key_pem.empty() ? ossl::new_p256_key() : ossl::read_private_key(key_pem);
  if (!key) return fail(key.error());

  ERR_clear_error();
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(ossl::error_text("the certificate could not be started"));
  }
  if (auto s = set_serial(cert.get()); !s) return fail(s.error());
  auto name = subject_name(host);
  if (!name) return fail(name.error());
  // The issuer is copied from the CA certificate as it is encoded there, byte for byte.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert->get())) != 1 ||
      X509_set_subject_name(cert.get(), name->get()) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return fail(ossl::error_text("the certificate could not be filled in"));
  }
  if (auto s = set_validity(cert.get(), now - kHostNotBeforeSlack, now + kHostLifetime); !s) {
    return fail(s.error());
  }

  // The name goes into the certificate as a structure, never through the configuration syntax,
  // where a comma or a colon in it would add names of its own.
  ossl::GeneralNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* dns_text = ASN1_IA5STRING_new();
  if (!names || dns == nullptr || dns_text == nullptr ||
      ASN1_STRING_set(dns_text, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(dns_text);
    return fail(ossl::error_text("the subject alternative name could not be built"));
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, dns_text);
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    return fail(ossl::error_text("the subject alternative name could not be built"));
  }
  if (auto s = add_struct_extension(cert.get(), NID_subject_alt_name, names.get()); !s) {
    return fail(s.error());
  }

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca_cert->get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto s = add_conf_extension(cert.get(), &ctx, nid, value); !s) return fail(s.error());
  }

  ossl::AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
  if (!akid) return fail(ossl::error_text("the authority key identifier could not be built"));
  akid->keyid = ASN1_OCTET_STRING_new();
  if (akid->keyid == nullptr ||
      ASN1_OCTET_STRING_set(akid->keyid, ca.subject_key_id.data(),
                            static_cast<int>(ca.subject_key_id.size())) != 1) {
    return fail(ossl::error_text("the authority key identifier could not be built"));
  }
  if (auto s = add_struct_extension(cert.get(), NID_authority_key_identifier, akid.get()); !s) {
    return fail(s.error());
  }
  if (auto s = sign(cert.get(), ca_key->get()); !s) return fail(s.error());
  return to_pem(cert.get(), key->get());
}

std::optional<int64_t> check_host_pair(std::string_view cert_pem, std::string_view key_pem,
                                       std::string_view host, const LocalCa& ca, int64_t now) {
  auto key = ossl::read_private_key(key_pem);
  if (!key) return std::nullopt;
  auto der = ossl::first_pem_block(cert_pem);
  if (!der) return std::nullopt;
  auto cert = ossl::parse_der_certificate(*der);
  if (!cert) return std::nullopt;
  X509* x = cert->get();
  // A key left from a write cut short, or a key file copied from elsewhere, is never used.
  if (X509_check_private_key(x, key->get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  int64_t not_after = 0;
  if (!ossl::unix_seconds(X509_get0_notAfter(x), not_after)) return std::nullopt;
  if (not_after <= now + kRenewBeforeSeconds) return std::nullopt;
  if (ossl::name_der(X509_get_issuer_name(x)) != ca.subject_der) return std::nullopt;

  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(x);
  if (akid == nullptr || octets(akid) != ca.subject_key_id) return std::nullopt;

  const int first_san = X509_get_ext_by_NID(x, NID_subject_alt_name, -1);
  if (first_san < 0 || X509_get_ext_by_NID(x, NID_subject_alt_name, first_san) >= 0) {
    return std::nullopt;
  }
  auto* names = static_cast<GENERAL_NAMES*>(
      X509V3_EXT_d2i(X509_get_ext(x, first_san)));
  if (names == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  bool named = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !named; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = gn->d.dNSName;
    named = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<size_t>(ASN1_STRING_length(dns))) == host;
  }
  GENERAL_NAMES_free(names);
  if (!named) return std::nullopt;
  return not_after;
}

std::array<uint8_t, 16> serial_from_uuids(const std::array<uint8_t, 16>& u1,
                                          const std::array<uint8_t, 16>& u2) {
  std::array<uint8_t, 16> s{};
  for (size_t i = 0; i < s.size(); ++i) {
    const auto rotated = static_cast<uint8_t>((u2[i] << 3) | (u2[i] >> 5));
    s[i] = static_cast<uint8_t>(u1[i] ^ rotated);
  }
  s[0] = static_cast<uint8_t>((s[0] & 0x7E) + 1);
  return s;
}

namespace {

std::array<uint8_t, 16> random_uuid_bytes() {
  std::array<uint8_t, 16> b{};
  // OpenSSL's generator draws its seed from the operating system's cryptographic source.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    ERR_clear_error();
    // Nothing secret rests on a serial; the standard library's device is a fair second source.
    std::random_device device;
    for (auto& byte : b) byte = static_cast<uint8_t>(device());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant of RFC 9562
  return b;
}

}  // namespace

std::array<uint8_t, 16> random_serial() {
  const auto u1 = random_uuid_bytes();
  const auto u2 = random_uuid_bytes();
  return serial_from_uuids(u1, u2);
}

}  // namespace quarvo::tls
