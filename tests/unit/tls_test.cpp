// The local CA and host certificates, read back with the openssl tool as a user or a browser's
// verifier would.

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/files.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"
#include "tls/ca.hpp"
#include "tls/certificates.hpp"
#include "tls/host_cert.hpp"
#include "tls/host_cert_cache.hpp"
#include "tls/server_config.hpp"
#include "util/utf8.hpp"

namespace quarvo::tls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using quarvo::testing::read_text;
using quarvo::testing::run_process;
using quarvo::testing::ScopedEnv;
using quarvo::testing::write_text;

// 2026-01-01T00:00:00Z.
constexpr int64_t kT0 = 1767225600;
constexpr int64_t kDay = 86400;
constexpr int64_t kCaLifetime = 3650 * kDay;
constexpr int64_t kHostLifetime = 397 * kDay;

quarvo::testing::ProcessResult openssl(const std::vector<std::string>& args) {
  return run_process("/usr/bin/openssl", args, "");
}

std::string x509_text(const std::filesystem::path& pem) {
  auto r = openssl({"x509", "-in", pem.string(), "-noout", "-text", "-nameopt", "multiline,show_type"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// `openssl verify` of a leaf against the CA alone, at a given time.
quarvo::testing::ProcessResult verify(const std::filesystem::path& ca, const std::filesystem::path& leaf,
                                      int64_t at) {
  return openssl({"verify", "-attime", std::to_string(at), "-CAfile", ca.string(), leaf.string()});
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every line ends with CR LF and base64 lines hold 64 characters (the last of a block fewer).
void expect_pem_form(const std::string& text, std::string_view label) {
  ASSERT_TRUE(text.starts_with("-----BEGIN " + std::string(label) + "-----\r\n")) << text;
  ASSERT_TRUE(text.ends_with("-----END " + std::string(label) + "-----\r\n")) << text;
  size_t start = 0;
  std::vector<std::string> body;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "last line without a line end";
    ASSERT_GT(lf, start);
    ASSERT_EQ(text[lf - 1], '\r') << "a line ended by LF alone";
    const std::string line = text.substr(start, lf - 1 - start);
    if (!line.starts_with("-----")) body.push_back(line);
    start = lf + 1;
  }
  ASSERT_FALSE(body.empty());
  for (size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);
  EXPECT_LE(body.back().size(), 64u);
}

std::string serial_hex(const std::string& text) {
  std::smatch m;
  const std::regex serial("Serial Number:\\s*\\n\\s*([0-9a-f:]+)");
  EXPECT_TRUE(std::regex_search(text, m, serial)) << text;
  return m[1];
}

class CaTest : public quarvo::testing::DataRootTest {
 protected:
  CaTest() : user_("USERNAME", "ana"), computer_("COMPUTERNAME", "desk") { clear_host_cert_cache(); }

  LocalCa make_ca(int64_t now = kT0) {
    auto ca = create_ca(now);
    EXPECT_TRUE(ca) << ca.error();
    return ca.value_or(LocalCa{});
  }

  ScopedEnv user_;
  ScopedEnv computer_;
};

TEST_F(CaTest, TheCaProfileReadsBackAsItIsMeant) {
  const LocalCa ca = make_ca();
  const std::string text = x509_text(ca_cert_path());

  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("Not Before: Dec 31 00:00:00 2025 GMT"));
  EXPECT_THAT(text, HasSubstr("Not After : Dec 30 00:00:00 2035 GMT"));
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: id-ecPublicKey"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  // Subject and issuer are the same two UTF8String attributes, common name first.
  const std::string subject =
      "commonName                = UTF8STRING:Quarvo Local CA (ana@desk)\n"
      "            organizationName          = UTF8STRING:Quarvo\n";
  EXPECT_THAT(text, HasSubstr("Issuer:\n            " + subject));
  EXPECT_THAT(text, HasSubstr("Subject:\n            " + subject));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"));
  EXPECT_THAT(text, HasSubstr("X509v3 Name Constraints: critical\n"
                              "                Permitted:\n"
                              "                  DNS:localhost\n"
                              "                Excluded:\n"
                              "                  IP:0.0.0.0/0.0.0.0\n"
                              "                  IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0\n"));

  // Sixteen bytes of serial, the first odd and below 0x80.
  const std::string serial = serial_hex(text);
  ASSERT_EQ(serial.size(), 16u * 3 - 1) << serial;
  const int first = std::stoi(serial.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first % 2, 1);
  EXPECT_LT(first, 0x80);

  // The record: id is the SHA-1 thumbprint, the key identifier the first 20 bytes of the SHA-256
  // of the public key, and the rest as in the certificate.
  auto fingerprint = openssl({"x509", "-in", ca_cert_path().string(), "-noout", "-fingerprint", "-sha1"});
  std::string thumb = fingerprint.out.substr(fingerprint.out.find('=') + 1);
  std::erase(thumb, ':');
  std::erase(thumb, '\n');
  EXPECT_EQ(ca.id, util::ascii_lower(thumb));
  EXPECT_EQ(ca.subject_cn, "Quarvo Local CA (ana@desk)");
  EXPECT_EQ(ca.not_after, kT0 + kCaLifetime);

  const unsigned char* p = ca.cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(ca.cert_der.size()));
  ASSERT_NE(x, nullptr);
  const ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(x);
  unsigned char sha[32];
  EVP_Digest(ASN1_STRING_get0_data(pub), static_cast<size_t>(ASN1_STRING_length(pub)), sha, nullptr,
             EVP_sha256(), nullptr);
  EXPECT_EQ(ca.subject_key_id, std::vector<uint8_t>(sha, sha + 20));
  unsigned char* subject_der = nullptr;
  const int subject_len = i2d_X509_NAME(X509_get_subject_name(x), &subject_der);
  EXPECT_EQ(ca.subject_der, std::vector<uint8_t>(subject_der, subject_der + subject_len));
  OPENSSL_free(subject_der);
  X509_free(x);
}

TEST_F(CaTest, FilesArePemWithCrLfAndTheKeysAreTheUsersAlone) {
  const LocalCa ca = make_ca();
  expect_pem_form(read_text(ca_cert_path()), "CERTIFICATE");
  expect_pem_form(read_text(ca_key_path()), "PRIVATE KEY");
  EXPECT_EQ(ca.cert_pem, read_text(ca_cert_path()));
  EXPECT_EQ(ca.key_pem, read_text(ca_key_path()));
  EXPECT_EQ(mode_of(ca_dir()), 0700u);
  EXPECT_EQ(mode_of(ca_key_path()), 0600u);
  EXPECT_FALSE(platform::path_exists(ca_dir() / "quarvo-ca.pem.tmp"));
  EXPECT_FALSE(platform::path_exists(ca_dir() / "quarvo-ca-key.pem.tmp"));

  // The key is unencrypted PKCS#8 for P-256, and the openssl tool reads it as it is.
  auto key = openssl({"pkey", "-in", ca_key_path().string(), "-noout", "-text"});
  EXPECT_EQ(key.exit_code, 0) << key.err;
  EXPECT_THAT(key.out, HasSubstr("NIST CURVE: P-256"));

  ASSERT_TRUE(issue_host_cert("localhost", kT0, {}));
  EXPECT_EQ(mode_of(certs_dir()), 0700u);
  EXPECT_EQ(mode_of(certs_dir() / "localhost-key.pem"), 0600u);
  expect_pem_form(read_text(certs_dir() / "localhost.pem"), "CERTIFICATE");
  expect_pem_form(read_text(certs_dir() / "localhost-key.pem"), "PRIVATE KEY");
}

TEST_F(CaTest, ReusedWhileMoreThanThirtyDaysAreLeft) {
  // From T0 the CA runs 3650 days; 30 days before its end it is replaced.
  const int64_t boundary = kT0 + kCaLifetime - kRenewBeforeSeconds;
  struct Case {
    std::string name;
    int64_t now;
    bool reused;
  };
  const Case cases[] = {
      {"a day later", kT0 + kDay, true},
      {"31 days left", kT0 + kCaLifetime - 31 * kDay, true},
      {"a second more than 30 days left", boundary - 1, true},
      {"exactly 30 days left", boundary, false},
      {"29 days left", kT0 + kCaLifetime - 29 * kDay, false},
      {"expired", kT0 + kCaLifetime + kDay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ca_dir());
    const LocalCa first = make_ca(kT0);
    ASSERT_EQ(first.not_after, kT0 + kCaLifetime);
    const uint64_t generation = CA_GENERATION.load();
    const LocalCa now = make_ca(c.now);
    EXPECT_EQ(now.id == first.id, c.reused);
    EXPECT_EQ(CA_GENERATION.load(), generation + (c.reused ? 0 : 1));
    if (!c.reused) {
      EXPECT_NE(now.key_pem, first.key_pem);
      EXPECT_EQ(now.not_after, c.now + kCaLifetime);
    }
  }
}

TEST_F(CaTest, ThirtyOneDaysLeftIsReusedAndTwentyNineReplaced) {
  const LocalCa first = make_ca();
  EXPECT_EQ(make_ca(first.not_after - 31 * kDay).id, first.id);
  EXPECT_NE(make_ca(first.not_after - 29 * kDay).id, first.id);
}

TEST_F(CaTest, BrokenPairsAreReportedByEnsureAndReplacedByCreate) {
  const LocalCa original = make_ca();
  const std::string other_key = [&] {
    // A valid key that belongs to another CA: what a write cut short between the key and the
    // certificate leaves behind.
    auto made = build_ca("other", kT0);
    EXPECT_TRUE(made);
    return made->key_pem;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> cert;  // none: file removed
    std::optional<std::string> key;
    std::string ensure_error;  // "" with `missing`: ensure_ca answers none
    bool missing;
  };
  const std::vector<Case> cases = {
      {"only the key", std::nullopt, original.key_pem, "", true},
      {"only the certificate", original.cert_pem, std::nullopt, "", true},
      {"garbage certificate", "garbage\r\n", original.key_pem, "Bad CA certificate: ", false},
      {"PEM that is no certificate", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n",
       original.key_pem, "Bad CA certificate: ", false},
      {"garbage key", original.cert_pem, "-----BEGIN PRIVATE KEY-----\r\nnot base64\r\n", "Bad CA key: ", false},
      {"another CA's key", original.cert_pem, other_key,
       "Bad CA key: the key does not belong to the CA certificate.", false},
      {"not UTF-8", original.cert_pem, std::string("\xff\xfe", 2), "Cannot read ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ca_dir());
    if (c.cert) write_text(ca_cert_path(), *c.cert);
    if (c.key) write_text(ca_key_path(), *c.key);
    auto loaded = ensure_ca();
    if (c.missing) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_FALSE(*loaded);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error(), HasSubstr(c.ensure_error));
      // No key material in the text, whatever the file held.
      EXPECT_THAT(loaded.error(), Not(HasSubstr("PRIVATE KEY")));
      EXPECT_THAT(loaded.error(), Not(HasSubstr(original.key_pem.substr(40, 20))));
    }
    // create_ca makes a fresh, loadable pair without a word.
    auto made = create_ca(kT0);
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE(made->id, original.id);
    auto again = ensure_ca();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, made->id);
  }
}

TEST_F(CaTest, ANewCaEmptiesTheCertsFolderAndTheCache) {
  make_ca();
  ASSERT_TRUE(issue_host_cert("localhost", kT0, {}));
  HOST_CERT_CACHE.put("localhost", HostConfigEntry{nullptr, CA_GENERATION.load(), kT0 + kDay});
  ASSERT_EQ(HOST_CERT_CACHE.size(), 1u);
  std::filesystem::remove(ca_cert_path());  // no CA any more
  make_ca();
  EXPECT_FALSE(platform::path_exists(certs_dir()));
  EXPECT_EQ(HOST_CERT_CACHE.size(), 0u);
}

TEST_F(CaTest, TheCommonNameComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> username, user, computername, hostname;
    std::string expected;
  };
  const Case cases[] = {
      {"ana", "bob", "desk", "box", "Quarvo Local CA (ana@desk)"},
      {std::nullopt, "bob", std::nullopt, "box", "Quarvo Local CA (bob@box)"},
      {"", "bob", "", "box", "Quarvo Local CA (@)"},  // set but empty still counts
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Quarvo Local CA (user@computer)"},
      {std::string("\xff"), "bob", "desk", "box", "Quarvo Local CA (bob@desk)"},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv a("USERNAME", c.username), b("USER", c.user), d("COMPUTERNAME", c.computername),
        e("HOSTNAME", c.hostname);
    EXPECT_EQ(ca_common_name(), c.expected);
  }
}

TEST_F(CaTest, TwoCreatesAtOnceMakeOneCa) {
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  const uint64_t generation = CA_GENERATION.load();
  for (auto& id : ids) {
    threads.emplace_back([&id] {
      auto ca = create_ca(kT0);
      if (ca) id = ca->id;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(CA_GENERATION.load(), generation + 1);
}

TEST(RandomSerial, MixesTwoUuidsAndIsAlwaysPositiveWithoutALeadingZero) {
  std::array<uint8_t, 16> u1{}, u2{};
  for (size_t i = 0; i < 16; ++i) {
    u1[i] = static_cast<uint8_t>(0x11 * i);
    u2[i] = static_cast<uint8_t>(0xF0 - i);
  }
  const auto s = serial_from_uuids(u1, u2);
  // U2[1] = 0xEF rotated left by 3 is 0x7F; U1[1] = 0x11: 0x11 ^ 0x7F = 0x6E.
  EXPECT_EQ(s[1], 0x6E);
  // U1[0] ^ rotl3(0xF0) = 0x00 ^ 0x87 = 0x87, then (0x87 & 0x7E) + 1 = 0x07.
  EXPECT_EQ(s[0], 0x07);
  for (int i = 0; i < 200; ++i) {
    const auto r = random_serial();
    EXPECT_EQ(r[0] & 1, 1);
    EXPECT_LT(r[0], 0x80);
  }
  EXPECT_NE(random_serial(), random_serial());
}

class HostCertTest : public CaTest {
 protected:
  void SetUp() override { ca_ = make_ca(); }
  LocalCa ca_;
};

TEST_F(HostCertTest, TheHostProfileReadsBackAndVerifiesAgainstTheCa) {
  const int64_t now = unix_now();  // openssl verify is asked at the real time too
  auto files = issue_host_cert("shop-blog.localhost", now, {"shop-blog.localhost"});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->cert_path, certs_dir() / "shop-blog.localhost.pem");
  EXPECT_EQ(files->key_path, certs_dir() / "shop-blog.localhost-key.pem");
  EXPECT_EQ(files->not_after, now + kHostLifetime);
  EXPECT_EQ(files->name, "shop-blog.localhost");

  auto ok = verify(ca_cert_path(), files->cert_path, now);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  auto check = openssl({"x509", "-in", files->cert_path.string(), "-noout", "-checkhost",
                        "shop-blog.localhost"});
  EXPECT_THAT(check.out, HasSubstr("does match certificate"));

  const std::string text = x509_text(files->cert_path);
  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("Issuer:\n            commonName                = UTF8STRING:Quarvo Local CA (ana@desk)\n"));
  EXPECT_THAT(text, HasSubstr("Subject:\n            commonName                = UTF8STRING:shop-blog.localhost\n"
                              "            organizationName          = UTF8STRING:Quarvo\n"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n                DNS:shop-blog.localhost\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication"));
  std::string ski;
  for (const uint8_t b : ca_.subject_key_id) ski += fmt::format("{:02X}:", b);
  ski.pop_back();
  EXPECT_THAT(text, HasSubstr("X509v3 Authority Key Identifier: \n                " + ski + "\n"));
  const std::string serial = serial_hex(text);
  EXPECT_EQ(serial.size(), 16u * 3 - 1);
  EXPECT_NE(serial, serial_hex(x509_text(ca_cert_path())));
}

TEST_F(HostCertTest, ValidityStartsAnHourBackAndRunsFor397Days) {
  auto files = issue_host_cert("localhost", kT0, {});
  ASSERT_TRUE(files) << files.error();
  const std::string text = x509_text(files->cert_path);
  EXPECT_THAT(text, HasSubstr("Not Before: Dec 31 23:00:00 2025 GMT"));
  EXPECT_THAT(text, HasSubstr("Not After : Feb  2 00:00:00 2027 GMT"));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n                DNS:localhost\n"));
}

TEST_F(HostCertTest, NamesOutsideTheConstraintsFailVerification) {
  // Certificates the CA's key signs for other names, built here as an attacker holding the key
  // would: the name constraints still make every verifier refuse them.
  const int64_t now = unix_now();
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {{"example.com", false},
                        {"localhost.example.com", false},
                        {"notlocalhost", false},
                        {"deep.sub.localhost", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = build_host_cert(ca_, c.name, now);
    ASSERT_TRUE(made) << made.error();
    const auto leaf = root() / "leaf.pem";
    write_text(leaf, made->cert_pem);
    auto r = verify(ca_cert_path(), leaf, now);
    if (c.accepted) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    } else {
      EXPECT_NE(r.exit_code, 0) << r.out;
      EXPECT_THAT(r.out + r.err, HasSubstr("permitted subtree violation"));
    }
  }
}

TEST_F(HostCertTest, AnIpAddressInACertificateFailsVerification) {
  // Built with the openssl tool and signed with the CA's key: the excluded ranges hold.
  const int64_t now = unix_now();
  const auto dir = root() / "ip";
  std::filesystem::create_directories(dir);
  write_text(dir / "ca-key.pem", ca_.key_pem);
  write_text(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  ASSERT_EQ(openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", (dir / "k.pem").string(), "-subj", "/CN=localhost", "-out",
                     (dir / "r.csr").string()}).exit_code, 0);
  auto signed_ = openssl({"x509", "-req", "-in", (dir / "r.csr").string(), "-CA", ca_cert_path().string(),
                          "-CAkey", (dir / "ca-key.pem").string(), "-CAcreateserial", "-days", "30",
                          "-extfile", (dir / "ext.cnf").string(), "-out", (dir / "leaf.pem").string()});
  ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
  // A minute on, past the leaf's start (the tool starts it at the second it signs).
  auto r = verify(ca_cert_path(), dir / "leaf.pem", now + 60);
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out + r.err, HasSubstr("excluded subtree violation"));
}

TEST_F(HostCertTest, ReusedWhileMoreThanThirtyDaysAreLeft) {
  auto first = issue_host_cert("localhost", kT0, {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->not_after, kT0 + kHostLifetime);
  const std::string first_cert = read_text(first->cert_path);
  const std::string first_key = read_text(first->key_path);
  struct Case {
    std::string name;
    int64_t now;
    bool reused;
  };
  const Case cases[] = {
      {"31 days left", first->not_after - 31 * kDay, true},
      {"a second more than 30 days left", first->not_after - kRenewBeforeSeconds - 1, true},
      {"exactly 30 days left", first->not_after - kRenewBeforeSeconds, false},
      {"29 days left", first->not_after - 29 * kDay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(first->cert_path, first_cert);
    write_text(first->key_path, first_key);
    auto again = issue_host_cert("localhost", c.now, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_text(again->cert_path) == first_cert, c.reused);
    EXPECT_EQ(read_text(again->key_path) == first_key, c.reused);
    EXPECT_EQ(again->not_after, c.reused ? first->not_after : c.now + kHostLifetime);
  }
}

TEST_F(HostCertTest, PairsThatNoLongerFitAreIssuedAgain) {
  auto mail = issue_host_cert("mail.localhost", kT0, {});
  auto tool = issue_host_cert("phpmyadmin.localhost", kT0, {});
  ASSERT_TRUE(mail && tool);
  const std::string mail_cert = read_text(mail->cert_path);
  const std::string mail_key = read_text(mail->key_path);
  const std::string tool_key = read_text(tool->key_path);

  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"the key was replaced but the certificate not (a write cut short)",
       [&] { write_text(mail->key_path, tool_key); }},
      {"a corrupted key file", [&] { write_text(mail->key_path, "-----BEGIN PRIVATE KEY-----\r\n"); }},
      {"a missing certificate file", [&] { std::filesystem::remove(mail->cert_path); }},
      {"another host's pair copied over",
       [&] {
         write_text(mail->cert_path, read_text(tool->cert_path));
         write_text(mail->key_path, tool_key);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(mail->cert_path, mail_cert);
    write_text(mail->key_path, mail_key);
    c.damage();
    EXPECT_FALSE(load_host_cert("mail.localhost", ca_, kT0));
    auto again = issue_host_cert("mail.localhost", kT0, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(read_text(again->cert_path), mail_cert);
    EXPECT_TRUE(load_host_cert("mail.localhost", ca_, kT0));
    EXPECT_EQ(mode_of(again->key_path), 0600u);
  }
}

TEST_F(HostCertTest, AFileLeftFromAnOldCaIsReplaced) {
  auto first = issue_host_cert("localhost", kT0, {});
  ASSERT_TRUE(first);
  const std::string old_cert = read_text(first->cert_path);
  const std::string old_key = read_text(first->key_path);
  std::filesystem::remove(ca_cert_path());
  const LocalCa next = make_ca();
  // create_ca emptied the folder; put the old pair back as if it had survived.
  write_text(first->cert_path, old_cert);
  write_text(first->key_path, old_key);
  EXPECT_TRUE(load_host_cert("localhost", ca_, kT0));
  EXPECT_FALSE(load_host_cert("localhost", next, kT0));
  auto again = issue_host_cert("localhost", kT0, {});
  ASSERT_TRUE(again);
  EXPECT_NE(read_text(again->cert_path), old_cert);
  auto ok = verify(ca_cert_path(), again->cert_path, kT0);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
}

TEST_F(HostCertTest, OnlyKnownNamesGetCertificatesOfTheirOwn) {
  const std::vector<std::string> domains = {"Shop-Blog.localhost", "empty.localhost"};
  struct Case {
    std::string host;
    std::string served;  // the name of the certificate answered
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"mail.localhost", "mail.localhost"},
      {"phpmyadmin.localhost", "phpmyadmin.localhost"},
      {"shop-blog.localhost", "shop-blog.localhost"},
      {"empty.localhost", "empty.localhost"},
      {"unknown.localhost", "localhost"},
      {"a.b.c.localhost", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto files = issue_host_cert(c.host, kT0, domains);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->name, c.served);
    EXPECT_EQ(files->cert_path, certs_dir() / (c.served + ".pem"));
  }
  // Names nobody made an environment for leave no files behind.
  EXPECT_FALSE(platform::path_exists(certs_dir() / "unknown.localhost.pem"));
  EXPECT_FALSE(platform::path_exists(certs_dir() / "unknown.localhost-key.pem"));
  EXPECT_FALSE(platform::path_exists(certs_dir() / "a.b.c.localhost.pem"));
}

TEST_F(HostCertTest, EnvironmentDomainsComeFromTheEnvironmentsFile) {
  EXPECT_TRUE(environment_domains().empty());
  std::filesystem::copy_file(QUARVO_FIXTURES "/envs/two-environments.json", root() / "environments.json");
  EXPECT_EQ(environment_domains(), (std::vector<std::string>{"shop-blog.localhost", "empty.localhost"}));
  auto files = issue_host_cert("empty.localhost");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->name, "empty.localhost");
}

TEST_F(HostCertTest, RefusedNamesTouchNothing) {
  const char* const refused[] = {"example.com", "Localhost", "shop.localhost.", "../x.localhost",
                                 ".localhost",  "a..localhost", "-a.localhost", "a_b.localhost", ""};
  for (const char* host : refused) {
    auto r = issue_host_cert(host, kT0, {host});
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error(), fmt::format("Quarvo only issues certificates for localhost domains, not \"{}\".", host));
  }
  EXPECT_FALSE(platform::path_exists(certs_dir()));
}

TEST_F(CaTest, WithoutACaNothingIsIssued) {
  auto r = issue_host_cert("localhost", kT0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTPS isn't set up. Enable HTTPS in Settings.");
  // A CA that doesn't load is reported as such.
  write_text(ca_cert_path(), "garbage");
  write_text(ca_key_path(), "garbage");
  r = issue_host_cert("localhost", kT0, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Bad CA certificate: "));
  EXPECT_FALSE(platform::path_exists(certs_dir()));
}

TEST_F(HostCertTest, AWriteFailureIsReportedWithThePath) {
  // A folder where the key file goes: the rename can't replace it.
  std::filesystem::create_directories(certs_dir() / "localhost-key.pem" / "inside");
  auto r = issue_host_cert("localhost", kT0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot write " + (certs_dir() / "localhost-key.pem").string() +
                           ": Is a directory (os error 21)");
  EXPECT_FALSE(platform::path_exists(certs_dir() / "localhost-key.pem.tmp"));
}

TEST_F(CaTest, AtomicWrites) {
  // A file where the folder should be.
  write_text(root() / "blocked", "x");
  auto r = write_file_atomic(root() / "blocked" / "ca" / "quarvo-ca.pem", "x", false);
  EXPECT_EQ(r.error(), "Cannot create " + (root() / "blocked" / "ca").string() +
                           ": Not a directory (os error 20)");
  // The temporary file can't be made: a folder stands at its name.
  std::filesystem::create_directories(root() / "ca" / "quarvo-ca.pem.tmp" / "x");
  r = write_file_atomic(root() / "ca" / "quarvo-ca.pem", "x", false);
  EXPECT_EQ(r.error(), "Cannot write " + (root() / "ca" / "quarvo-ca.pem.tmp").string() +
                           ": Is a directory (os error 21)");
  // A key written into a folder that others could open narrows the folder.
  std::filesystem::create_directories(root() / "wide");
  ::chmod((root() / "wide").c_str(), 0755);
  ASSERT_TRUE(write_file_atomic(root() / "wide" / "k.pem", "key", true));
  EXPECT_EQ(mode_of(root() / "wide"), 0700u);
  EXPECT_EQ(mode_of(root() / "wide" / "k.pem"), 0600u);
  EXPECT_EQ(read_text(root() / "wide" / "k.pem"), "key");
}

TEST_F(HostCertTest, NothingIsWrittenToStandardError) {
  ::testing::internal::CaptureStderr();
  std::filesystem::remove(ca_cert_path());
  (void)create_ca(kT0);
  (void)issue_host_cert("localhost", kT0, {});
  write_text(certs_dir() / "localhost-key.pem", "broken");
  (void)issue_host_cert("localhost", kT0, {});
  write_text(ca_key_path(), "broken");
  (void)ensure_ca();
  (void)create_ca(kT0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The common name of the certificate a configuration presents.
std::string common_name(const std::shared_ptr<SSL_CTX>& config) {
  X509* cert = SSL_CTX_get0_certificate(config.get());
  char name[256] = {};
  if (cert == nullptr || X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name) < 0)
    return "(none)";
  return name;
}

// The files in the certs folder, by name.
std::set<std::string> stored_certificates() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(certs_dir(), ec)) names.insert(e.path().filename().string());
  return names;
}

// Lifts the budget of certificates for made-up names for one test, and restores it after.
struct UnboundedSignings {
  UnboundedSignings() { MADE_UP_SIGNINGS.reset(1e9, 0); }
  ~UnboundedSignings() { MADE_UP_SIGNINGS.reset(kMadeUpSigningBurst, kMadeUpSigningsPerSecond); }
};

// The public key a configuration's certificate carries, as DER.
std::string public_key_der(const std::shared_ptr<SSL_CTX>& config) {
  X509* cert = SSL_CTX_get0_certificate(config.get());
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (size <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

// A name no environment has gets a certificate of its own, made in memory and kept in the small
// cache alone: no file is ever written for it, and the moment an environment takes the name it
// gets its stored certificate instead.
TEST_F(HostCertTest, ANameNoEnvironmentHasGetsItsOwnCertificateInMemoryOnly) {
  UnboundedSignings unbounded;
  const auto stored = [](const std::string& name) {
    return HOST_CERT_CACHE.find(name, CA_GENERATION.load(), unix_now()) != nullptr;
  };
  const auto in_memory = [](const std::string& name) {
    return MEMORY_CERT_CACHE.find(name, CA_GENERATION.load(), unix_now()) != nullptr;
  };
  auto early = server_config_for_host("later.localhost", {});
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(common_name(*early), "later.localhost");
  EXPECT_TRUE(in_memory("later.localhost"));
  EXPECT_FALSE(stored("later.localhost"));
  EXPECT_EQ(server_config_for_host("later.localhost", {}).value(), *early);  // cached, not made again
  EXPECT_EQ(cached_server_config("later.localhost", {}), *early);
  auto other = server_config_for_host("another.localhost", {"shop.localhost"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(common_name(*other), "another.localhost");
  EXPECT_TRUE(stored_certificates().empty()) << ::testing::PrintToString(stored_certificates());
  EXPECT_EQ(HOST_CERT_CACHE.size(), 0u);

  // The certificate chains to the CA and names the host, as a stored one does.
  X509* cert = SSL_CTX_get0_certificate(early->get());
  ASSERT_NE(cert, nullptr);
  BIO* ca_text = BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size()));
  X509* ca_cert = PEM_read_bio_X509(ca_text, nullptr, nullptr, nullptr);
  BIO_free(ca_text);
  ASSERT_NE(ca_cert, nullptr);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca_cert)), 1);
  X509_free(ca_cert);
  EXPECT_EQ(X509_check_host(cert, "later.localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 0);

  // The environment exists: the next ask gets the name's stored certificate, and keeps getting it.
  auto own = server_config_for_host("later.localhost", {"Later.localhost"});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(common_name(*own), "later.localhost");
  EXPECT_NE(*own, *early);
  EXPECT_TRUE(stored("later.localhost"));
  EXPECT_EQ(stored_certificates(), (std::set<std::string>{"later.localhost.pem", "later.localhost-key.pem"}));
  EXPECT_EQ(server_config_for_host("later.localhost", {"later.localhost"}).value(), *own);

  // Renamed away: the old name is served from memory again, the new one gets its own files.
  EXPECT_EQ(common_name(server_config_for_host("later.localhost", {"sooner.localhost"}).value()), "later.localhost");
  EXPECT_EQ(common_name(server_config_for_host("sooner.localhost", {"sooner.localhost"}).value()), "sooner.localhost");

  // A save drops the stored entries of names no environment has; the fixed names stay.
  ASSERT_TRUE(server_config_for_host("mail.localhost", {}));
  forget_host_configs_except({"sooner.localhost"});
  EXPECT_FALSE(stored("later.localhost"));
  EXPECT_TRUE(stored("sooner.localhost"));
  EXPECT_TRUE(stored("mail.localhost"));
  forget_host_configs_except({});
  EXPECT_FALSE(stored("sooner.localhost"));
  EXPECT_EQ(HOST_CERT_CACHE.size(), 1u);

  // Made-up names hold at most the small cache's few entries, and never push out a stored one.
  for (size_t i = 0; i < kMemoryCertCacheCapacity + 8; ++i) {
    ASSERT_TRUE(server_config_for_host("made-up-" + std::to_string(i) + ".localhost", {}));
  }
  EXPECT_EQ(MEMORY_CERT_CACHE.size(), kMemoryCertCacheCapacity);
  EXPECT_TRUE(stored("mail.localhost"));
  EXPECT_EQ(stored_certificates().count("made-up-0.localhost.pem"), 0u);

  // A new CA empties both caches.
  clear_host_cert_cache();
  EXPECT_EQ(MEMORY_CERT_CACHE.size(), 0u);
  EXPECT_EQ(HOST_CERT_CACHE.size(), 0u);

  // A name outside localhost is refused as the issuer refuses it, cache or not.
  auto refused = server_config_for_host("example.com", {"example.com"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Quarvo only issues certificates for localhost domains, not \"example.com\".");
}

// Made-up names come from any web page, so what they cost is bounded: they share one key made
// once, and past the budget of signings a new one is answered with localhost's certificate
// (cached or not) until the budget has refilled; names already made keep their own.
TEST_F(HostCertTest, MadeUpNamesShareOneKeyAndBeyondTheBudgetGetLocalhosts) {
  MADE_UP_SIGNINGS.reset(3, 0);  // three, never refilled
  struct Restore {
    ~Restore() { MADE_UP_SIGNINGS.reset(kMadeUpSigningBurst, kMadeUpSigningsPerSecond); }
  } restore;
  std::vector<std::shared_ptr<SSL_CTX>> made;
  for (const char* name : {"a.localhost", "b.localhost", "c.localhost"}) {
    auto config = server_config_for_host(name, {});
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(common_name(*config), name);
    made.push_back(*config);
  }
  EXPECT_FALSE(public_key_der(made[0]).empty());
  EXPECT_EQ(public_key_der(made[0]), public_key_der(made[1]));
  EXPECT_EQ(public_key_der(made[0]), public_key_der(made[2]));
  // A stored certificate keeps its own key.
  auto shop = server_config_for_host("shop.localhost", {"shop.localhost"});
  ASSERT_TRUE(shop) << shop.error();
  EXPECT_NE(public_key_der(*shop), public_key_der(made[0]));

  // The budget is spent: the cache answers nothing for a new name until localhost is made, then
  // localhost's; asked to make one, the issuer gives localhost's too.
  EXPECT_EQ(cached_server_config("d.localhost", {}), nullptr);
  auto fallback = server_config_for_host("d.localhost", {});
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(common_name(*fallback), "localhost");
  EXPECT_EQ(cached_server_config("e.localhost", {}), *fallback);
  EXPECT_EQ(MEMORY_CERT_CACHE.find("d.localhost", CA_GENERATION.load(), unix_now()), nullptr);
  // Names made before are still their own, from the cache.
  EXPECT_EQ(server_config_for_host("b.localhost", {}).value(), made[1]);
  EXPECT_EQ(cached_server_config("b.localhost", {}), made[1]);
  EXPECT_TRUE(stored_certificates().count("d.localhost.pem") == 0);
}

// The budget: a burst at once, then refilled at its rate up to the burst, never beyond.
TEST(SigningBudgetTest, ABurstThenAFewASecond) {
  using Clock = SigningBudget::Clock;
  const Clock::time_point t0 = Clock::now();
  SigningBudget budget(3, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(t0)) << i;
  EXPECT_FALSE(budget.available(t0));
  EXPECT_FALSE(budget.take(t0));
  EXPECT_FALSE(budget.take(t0 + std::chrono::milliseconds(400)));  // 0.8 of one
  EXPECT_TRUE(budget.take(t0 + std::chrono::milliseconds(500)));
  EXPECT_FALSE(budget.take(t0 + std::chrono::milliseconds(500)));
  // A long quiet refills the burst and no more.
  const Clock::time_point later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(later)) << i;
  EXPECT_FALSE(budget.take(later));
  // A clock that seems to go back takes nothing and gives nothing.
  EXPECT_FALSE(budget.take(t0));
  EXPECT_TRUE(budget.take(later + std::chrono::milliseconds(500)));
  budget.reset(1, 0);
  EXPECT_TRUE(budget.take(t0));
  EXPECT_FALSE(budget.take(later + std::chrono::hours(10)));  // no refill at a rate of 0
}

TEST_F(CaTest, NoCertificateIsMadeInMemoryWithoutACa) {
  auto r = issue_memory_host_cert("nothing-here.localhost", kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTPS isn't set up. Enable HTTPS in Settings.");
  auto refused = issue_memory_host_cert("Nothing.localhost", kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Quarvo only issues certificates for localhost domains, not \"Nothing.localhost\".");
}

TEST(HostCertCacheTest, AnswersFreshEntriesAndHoldsABoundedNumber) {
  HostCertCache cache(3);
  const auto config = [] {
    return std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  };
  const auto a = config();
  cache.put("a.localhost", HostConfigEntry{a, 7, 1000});
  // Built under another CA generation, or at or past valid_until: not answered.
  EXPECT_EQ(cache.find("a.localhost", 7, 999), a);
  EXPECT_EQ(cache.find("a.localhost", 8, 999), nullptr);
  EXPECT_EQ(cache.find("a.localhost", 7, 1000), nullptr);
  EXPECT_EQ(cache.find("b.localhost", 7, 0), nullptr);

  cache.put("b.localhost", HostConfigEntry{config(), 7, 1000});
  cache.put("c.localhost", HostConfigEntry{config(), 7, 1000});
  EXPECT_NE(cache.find("a.localhost", 7, 0), nullptr);  // a is now the most recently used
  cache.put("d.localhost", HostConfigEntry{config(), 7, 1000});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("b.localhost", 7, 0), nullptr);  // the least recently used made room
  EXPECT_EQ(cache.find("a.localhost", 7, 0), a);

  // Names from clients can't grow it.
  const auto shared = config();
  for (int i = 0; i < 1000; ++i) cache.put("x" + std::to_string(i) + ".localhost", {shared, 7, 1000});
  EXPECT_EQ(cache.size(), 3u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quarvo::tls
