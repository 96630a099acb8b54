/*
 * Checks how environment and service records are read from JSON and written back, comparing exact
 * error texts and exact compact output. Small builders assemble one environment around one
 * service, so that a case spells out just the part it changes; the text then goes through the
 * parser and the list reader, and a successful read can be turned back into text. Errors are
 * compared with their path: an "element N: " prefix for the environment and a second one for a
 * service inside it. Written text is compared whole, so key order and filled-in defaults count
 * too.
 */
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/write.hpp"
#include "records/records.hpp"

namespace quarvo::records {
namespace {

// One environment around one service; the cases below change the service or the environment.
std::string env_text(std::string_view service, std::string_view env_extra = "") {
  // Both arguments go in as raw JSON. The extra part lands behind createdAt and has to bring its
  // own leading comma: `,"envVars":null` works, the same text without the comma wouldn't parse.
  return std::string(R"({"id":"e1","name":"Site","slug":"site","path":"/p","domain":"site.localhost",)") +
         R"("services":[)" + std::string(service) + R"(],"createdAt":"2026-01-01T00:00:00.000Z")" +
         std::string(env_extra) + "}";
}

// Bare members without braces or a trailing comma, shared by the input and the expected output.
// Their order is the writer's, which lets the expected text start with the same characters.
constexpr std::string_view kServiceHead =
    R"("id":"s1","envId":"e1","catalogId":"php-8.3","kind":"php","name":"PHP")";

// Unlike the extra part of an environment, these two get their comma here and mustn't start with
// one. An empty auto_start leaves the key out altogether: service_text("", "") is just the head in
// braces.
std::string service_text(std::string_view extra, std::string_view auto_start = R"("autoStart":false)") {
  std::string s = "{" + std::string(kServiceHead);
  if (!auto_start.empty()) s += "," + std::string(auto_start);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

Result<std::vector<Environment>> read_list(const std::string& text) {
  auto doc = json::parse(text);
  // A syntax error comes back the same way as a reader's error, so a malformed case shows up as a
  // wrong error text.
  if (!doc) return fail(doc.error());
  return read_environment_list(*doc);
}

// The compact form of the one service, as written back.
std::string written_service(const std::vector<Environment>& envs) {
  // at() throws when there is no such element, so a read that lost the service fails the test
  // instead of reaching past the end.
  return json::compact(service_config_json(envs.at(0).services.at(0)));
}

// One service text and its outcome. When error is set, written isn't looked at; the name is
// printed with a failure to tell the rows apart.
struct ServiceCase {
  std::string_view name;
  std::string service;
  std::string error;    // the reader's error, or empty
  std::string written;  // with no error: the service written back
};

TEST(Records, ServiceReadingAndWriting) {
  // Expected texts are put together from pieces: the writer puts port before autoStart, and env
  // comes last unless web or php follow.
  const std::string head = "{" + std::string(kServiceHead);
  const std::string tail = R"(,"autoStart":false,"env":{}})";
  // A service without a port is written with an explicit null, so a missing port and a null one
  // give the same text.
  const std::string no_port = head + R"(,"port":null)";
  // Null means absent for port, web, args and command, but is a type error for autoStart, env and
  // docRoot. A u16 holds 0 to 65535, so 70000 and -1 fail while 0 is kept and not taken for
  // absent; workers defaults to 4, yet an explicit 0 stays 0. A repeated known key is an error,
  // whereas in the free map ini the last value wins: "1" then "2" for key a is written as "2".
  // Unknown keys are accepted and dropped on writing.
  const ServiceCase cases[] = {
      {"port missing", service_text(""), "", no_port + tail},
      {"port null", service_text(R"("port":null)"), "", no_port + tail},
      {"port 0", service_text(R"("port":0)"), "", head + R"(,"port":0)" + tail},
      {"port 70000", service_text(R"("port":70000)"), "invalid value: integer `70000`, expected u16", ""},
      {"port -1", service_text(R"("port":-1)"), "invalid value: integer `-1`, expected u16", ""},
      {"kind upper case",
       R"({"id":"s1","envId":"e1","catalogId":"x","kind":"PHP","name":"n","autoStart":false})",
       "unknown variant `PHP`, expected one of `node`, `php`, `python`, `mysql`, `postgres`, "
       "`redis`, `mongodb`, `caddy`, `nginx`, `apache`, `phpmyadmin`, `mailpit`, `custom`",
       ""},
      {"kind unknown",
       R"({"id":"s1","envId":"e1","catalogId":"x","kind":"lighttpd","name":"n","autoStart":false})",
       "unknown variant `lighttpd`, expected one of `node`, `php`, `python`, `mysql`, `postgres`, "
       "`redis`, `mongodb`, `caddy`, `nginx`, `apache`, `phpmyadmin`, `mailpit`, `custom`",
       ""},
      {"kind not text",
       R"({"id":"s1","envId":"e1","catalogId":"x","kind":3,"name":"n","autoStart":false})",
       "invalid type: integer `3`, expected a string", ""},
      {"autoStart missing", service_text("", ""), "missing field `autoStart`", ""},
      {"autoStart null", service_text("", R"("autoStart":null)"), "invalid type: null, expected a boolean", ""},
      {"autoStart 1", service_text("", R"("autoStart":1)"), "invalid type: integer `1`, expected a boolean", ""},
      {"env null", service_text(R"("env":null)"), "invalid type: null, expected a map", ""},
      {"web null", service_text(R"("web":null)"), "", no_port + tail},
      {"web without upstream", service_text(R"("web":{"docRoot":"public"})"), "missing field `upstream`", ""},
      {"web static only", service_text(R"("web":{"upstream":"static"})"), "",
       no_port + R"(,"autoStart":false,"env":{},"web":{"docRoot":"","upstream":"static","upstreamServiceId":null}})"},
      {"web docRoot null", service_text(R"("web":{"upstream":"php","docRoot":null})"),
       "invalid type: null, expected a string", ""},
      {"web any upstream text", service_text(R"("web":{"upstream":"weird"})"), "",
       no_port + R"(,"autoStart":false,"env":{},"web":{"docRoot":"","upstream":"weird","upstreamServiceId":null}})"},
      {"php fastcgi only", service_text(R"("php":{"mode":"fastcgi"})"), "",
       no_port + R"(,"autoStart":false,"env":{},"php":{"mode":"fastcgi","workers":4,"extensions":[],"ini":{}}})"},
      {"php workers 0", service_text(R"("php":{"mode":"builtin","workers":0})"), "",
       no_port + R"(,"autoStart":false,"env":{},"php":{"mode":"builtin","workers":0,"extensions":[],"ini":{}}})"},
      {"php workers 4.0", service_text(R"("php":{"mode":"fastcgi","workers":4.0})"),
       "invalid type: floating point `4.0`, expected u16", ""},
      {"php workers text", service_text(R"("php":{"mode":"fastcgi","workers":"4"})"),
       "invalid type: string \"4\", expected u16", ""},
      {"php without mode", service_text(R"("php":{"workers":2})"), "missing field `mode`", ""},
      {"php ini repeated key", service_text(R"("php":{"mode":"builtin","ini":{"a":"1","a":"2"}})"), "",
       no_port + R"(,"autoStart":false,"env":{},"php":{"mode":"builtin","workers":4,"extensions":[],"ini":{"a":"2"}}})"},
      {"empty args and command", service_text(R"("args":[],"command":"")"), "",
       no_port + R"(,"autoStart":false,"command":"","args":[],"env":{}})"},
      {"null args", service_text(R"("args":null,"command":null)"), "", no_port + tail},
      {"args not texts", service_text(R"("args":["a",1])"), "element 1: invalid type: integer `1`, expected a string", ""},
      {"unknown keys anywhere",
       service_text(R"("future":{"x":[1]},"web":{"upstream":"proxy","extra":true},"php":{"mode":"builtin","y":null})"),
       "",
       no_port + R"(,"autoStart":false,"env":{},"web":{"docRoot":"","upstream":"proxy","upstreamServiceId":null},)"
                 R"("php":{"mode":"builtin","workers":4,"extensions":[],"ini":{}}})"},
      {"known key twice", service_text(R"("name":"again")"), "duplicate field `name`", ""},
      {"known key twice inside web", service_text(R"("web":{"upstream":"php","upstream":"static"})"),
       "duplicate field `upstream`", ""},
      {"service not an object", "[]", "invalid type: sequence, expected struct ServiceConfig", ""},
  };
  for (const auto& c : cases) {
    auto envs = read_list("[" + env_text(c.service) + "]");
    if (!c.error.empty()) {
      // Leaves the whole test on a mismatch, since the next check needs the error of a failed
      // read.
      ASSERT_FALSE(envs) << c.name;
      // The service is the first of the first environment.
      EXPECT_EQ(envs.error(), "element 0: element 0: " + c.error) << c.name;
    } else {
      ASSERT_TRUE(envs) << c.name << ": " << envs.error();
      EXPECT_EQ(written_service(*envs), c.written) << c.name;
    }
  }
}

TEST(Records, EnvironmentReadingAndWriting) {
  // A valid service, so that an error can come just from the environment's own keys.
  const std::string service = service_text("");
  struct Case {
    std::string_view name;
    std::string env_extra;
    std::string error;
  };
  // Null is accepted for proxyServiceId, template and blueprint, but not for envVars, which may be
  // missing instead. The createdAt row is a duplicate because env_text has already written that
  // key. An error inside a blueprint adds no path of its own.
  const Case cases[] = {
      {"envVars missing", "", ""},
      {"envVars null", R"(,"envVars":null)", "invalid type: null, expected a map"},
      {"envVars not texts", R"(,"envVars":{"A":1})", "invalid type: integer `1`, expected a string"},
      {"proxyServiceId null", R"(,"proxyServiceId":null)", ""},
      {"template null", R"(,"template":null)", ""},
      {"blueprint null", R"(,"blueprint":null)", ""},
      {"blueprint without admin keys",
       R"(,"blueprint":{"id":"laravel","version":"11","siteUrl":"u","dbName":"d","dbUser":"u","dbPassword":"p"})", ""},
      {"blueprint without dbPassword",
       R"(,"blueprint":{"id":"laravel","version":"11","siteUrl":"u","dbName":"d","dbUser":"u"})",
       "missing field `dbPassword`"},
      {"known key twice", R"(,"createdAt":"yesterday")", "duplicate field `createdAt`"},
      {"unknown key", R"(,"unknown":{"deep":[null]})", ""},
  };
  for (const auto& c : cases) {
    auto envs = read_list("[" + env_text(service, c.env_extra) + "]");
    // Success becomes an empty text on both sides, so an unexpected failure prints the reader's
    // error beside the case name.
    EXPECT_EQ(envs ? "" : envs.error(), c.error.empty() ? "" : "element 0: " + c.error) << c.name;
  }

  auto envs = read_list("[" + env_text(service) + "]").value();
  // None of the optional keys were given: proxyServiceId is written as null and envVars as an
  // empty map, while template and blueprint are left out.
  const std::string written = json::compact(environment_json(envs[0]).value());
  EXPECT_EQ(written,
            R"({"id":"e1","name":"Site","slug":"site","path":"/p","domain":"site.localhost",)"
            R"("proxyServiceId":null,"envVars":{},"services":[)" +
                written_service(envs) + R"(],"createdAt":"2026-01-01T00:00:00.000Z"})");

  // The blueprint's keys arrive in reverse order, to show that the written order is the writer's
  // own and not that of the input.
  auto with_blueprint = read_list("[" + env_text(service,
      R"(,"template":"laravel","blueprint":{"dbPassword":"p","dbUser":"u","dbName":"d","siteUrl":"s","version":"11","id":"laravel"})") + "]").value();
  EXPECT_EQ(json::compact(blueprint_meta_json(*with_blueprint[0].blueprint).value()),
            R"({"id":"laravel","version":"11","siteUrl":"s","dbName":"d","dbUser":"u","dbPassword":"p"})");
  EXPECT_EQ(with_blueprint[0].template_id, "laravel");
}

TEST(Records, OneBadRecordFailsTheWholeList) {
  const std::string good = env_text(service_text(""));
  // The unknown kind is the one fault here, so the error can't stem from anything else.
  const std::string bad = env_text(R"({"id":"s","envId":"e","catalogId":"c","kind":"nope","name":"n","autoStart":true})");
  // The same environment twice, ids included, is accepted: the reader doesn't look for repeated
  // ids.
  EXPECT_TRUE(read_list("[" + good + "," + good + "]"));
  // The error names the failing record and, inside it, the failing service.
  EXPECT_EQ(read_list("[" + good + "," + bad + "," + good + "]").error(),
            "element 1: element 0: " + service_kind_variant("nope").error());
  // With the outermost value of the wrong type there is no element to name, so the error has no
  // prefix.
  EXPECT_EQ(read_list("{}").error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_list("[1]").error(), "element 0: invalid type: integer `1`, expected struct Environment");
  // Several required keys are missing here; the error names name, the first of them in record
  // order.
  EXPECT_EQ(read_list(R"([{"id":"e"}])").error(), "element 0: missing field `name`");
  EXPECT_EQ(read_list(R"([{"id":"e","name":"n","slug":"s","path":"p","domain":"d","services":null,"createdAt":"x"}])").error(),
            "element 0: invalid type: null, expected a sequence");
  // The reader checks types only: any text serves as a time or an id.
  EXPECT_TRUE(read_list(R"([{"id":"","name":"n","slug":"s","path":"p","domain":"d","services":[],"createdAt":"yesterday"}])"));
}

TEST(Records, ServiceKindNames) {
  for (auto kind : kAllServiceKinds) {
    EXPECT_EQ(service_kind_variant(service_kind_name(kind)).value(), kind);
  }
  // The round trip above would also pass if both directions shared a misspelling, so two names are
  // pinned as text.
  EXPECT_EQ(service_kind_name(ServiceKind::Node), "node");
  EXPECT_EQ(service_kind_name(ServiceKind::Custom), "custom");
  // Matching is exact: neither letter case nor a trailing space is forgiven.
  EXPECT_FALSE(service_kind_variant("Node"));
  EXPECT_FALSE(service_kind_variant("node "));
}

}  // namespace
}  // namespace quarvo::records
