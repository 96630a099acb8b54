#pragma once
// Internal to tls/: owners for OpenSSL objects, OpenSSL's error text, PEM in our line form and
// certificate times as Unix seconds.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/result.hpp"

namespace quarvo::tls::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID_free>>;

using Bytes = std::vector<uint8_t>;

// The first error OpenSSL queued on this thread, as "<library>: <reason>", or `fallback` when
// none is queued. Empties the thread's error queue either way.
std::string error_text(std::string_view fallback);

// Lines ended by CR LF: every line feed not already preceded by a carriage return gets one.
std::string crlf_lines(std::string_view text);

// The DER content of the first PEM block of `text`, whatever its label.
Result<Bytes> first_pem_block(std::string_view text);

// A PEM private key (PKCS#8 or the algorithm's own form), never asking for a password: an
// encrypted key is refused.
Result<PKeyPtr> read_private_key(std::string_view pem);

Result<X509Ptr> parse_der_certificate(const Bytes& der);

// PEM texts in the form we store: base64 lines of 64 characters, every line ended by CR LF.
Result<std::string> certificate_pem(X509* cert);
Result<std::string> private_key_pem(EVP_PKEY* key);  // unencrypted PKCS#8

// A new ECDSA key on P-256.
Result<PKeyPtr> new_p256_key();

// The DER of a name, byte for byte as held (as read, for a parsed certificate).
Bytes name_der(const X509_NAME* name);

Bytes digest(const EVP_MD* md, const uint8_t* data, size_t size);

// Unix seconds of a certificate time; false when it is not a valid time.
bool unix_seconds(const ASN1_TIME* t, int64_t& out);

}  // namespace quarvo::tls::ossl
