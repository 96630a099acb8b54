// Templates and environment creation through the real binary (`quarvo --ipc-stdio`).
#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "ipc_session.hpp"
#include "json/value.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using quarvo::testing::lines;
using quarvo::testing::read_text;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

const std::filesystem::path kQuarvo = QUARVO_BINARY;
const std::filesystem::path kFixtures = QUARVO_FIXTURES;
const std::string kEnvsChanged = R"({"event":"ev:envsChanged","payload":null})";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The regular files below a folder, relative path to content.
std::map<std::string, std::string> files_below(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = read_text(e.path());
  }
  return out;
}

class EnvsCreate : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }
  std::filesystem::path envs_file() const { return root() / "environments.json"; }

  testing::ProcessResult run(const std::string& input, const testing::IpcSession::Env& extra = {}) {
    return testing::run_ipc_script(kQuarvo, input, testing::run_environment(dir_.path(), extra));
  }

  static std::string create_call(const std::string& input) {
    return R"({"id":1,"cmd":"envs_create","args":{"input":)" + input + "}}\n";
  }

  // environments.json with what changes from run to run masked: ids numbered in order of first
  // appearance, times, ports and the test's own folder.
  std::string masked_file() const {
    std::string text = read_text(envs_file());
    const std::string tmp = dir_.path().string();
    for (size_t at; (at = text.find(tmp)) != std::string::npos;) text.replace(at, tmp.size(), "<tmp>");
    text = std::regex_replace(text, std::regex(R"("createdAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")"),
                              R"("createdAt": "<time>")");
    text = std::regex_replace(text, std::regex(R"("port": \d+)"), R"("port": <port>)");
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::map<std::string, int> numbers;
    std::string out;
    auto rest = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) {
      out.append(rest, (*it)[0].first);
      auto [n, fresh] = numbers.emplace(it->str(), static_cast<int>(numbers.size()) + 1);
      out += "<id-" + std::to_string(n->second) + ">";
      rest = (*it)[0].second;
    }
    out.append(rest, text.cend());
    return out;
  }

  TempDir dir_;
};

TEST_F(EnvsCreate, TemplatesListAnswersTheEightTemplatesInOrder) {
  const std::string golden = read_text(kFixtures / "templates" / "templates_list.json");
  const auto r = run("{\"id\":1,\"cmd\":\"templates_list\"}\n{\"id\":2,\"cmd\":\"templates_list\",\"args\":{}}\n");
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":" + golden.substr(0, golden.size() - 1) + "}\n{\"id\":2,\"ok\":" + golden.substr(0, golden.size() - 1) + "}\n");
}

// With the product's own catalogue, whose ids the golden record holds.
TEST_F(EnvsCreate, EachTemplateWritesItsStarterFilesAndRecord) {
  struct Case {
    std::string template_id;
    std::string name;  // as a JSON string
    std::string slug;
    std::string services;
    std::string extra = {};  // more members of the input
  };
  const std::string chosen = (dir_ / "Python Place").string();
  const Case cases[] = {
      {"blank", R"("Blank Site")", "blank-site", "[]"},
      {"php-nginx", R"("Shop & Co")", "shop-co",
       R"([{"catalogId":"nginx-1.30","name":"web"},{"catalogId":"php-8.3","name":"php"},)"
       R"({"catalogId":"mariadb-11","name":"db","autoStart":true}])"},
      {"php-apache", R"("Apache <Blog>")", "apache-blog",
       R"([{"catalogId":"apache-2.4","name":"web"},{"catalogId":"php-8.3","name":"php"},)"
       R"({"catalogId":"mariadb-11","name":"db","autoStart":null}])"},
      {"node-nginx", R"("Node's App")", "node-s-app",
       R"([{"catalogId":"nginx-1.30","name":"web"},{"catalogId":"node-22","name":"app"}])"},
      {"static", R"("Static \"Site\"")", "static-site", R"([{"catalogId":"nginx-1.30","name":"web"}])",
       R"(,"path":null,"envVars":null,"description":"ignored")"},
      {"php", R"("Dev $HOME \"x\" \\ {$y}")", "dev-home-x-y", R"([{"catalogId":"php-8.3","name":"web"}])"},
      {"node-http", R"("Node HTTP")", "node-http", R"([{"catalogId":"node-22","name":"web"}])",
       R"(,"envVars":{"NODE_ENV":"development"})"},
      {"python-http", R"("Python HTTP")", "python-http", R"([{"catalogId":"python-3.12","name":"web"}])",
       R"(,"path":"  )" + chosen + R"(  ")"},
  };
  for (const auto& c : cases) {
    const auto r = run(create_call(R"({"name":)" + c.name + R"(,"template":")" + c.template_id +
                                   R"(","services":)" + c.services + c.extra + "}"),
                       testing::windows_catalog());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0], kEnvsChanged);
    const auto envs = records::read_envs(envs_file());
    ASSERT_TRUE(envs) << c.template_id;
    const records::Environment& env = envs->back();
    EXPECT_EQ(out[1], "{\"id\":1,\"ok\":" + records::env_record_serialize(env) + "}") << c.template_id;
    EXPECT_EQ(env.slug, c.slug);

    const std::filesystem::path folder = c.template_id == "python-http" ? std::filesystem::path(chosen)
                                                                         : root() / "projects" / c.slug;
    EXPECT_EQ(env.path, folder.string());
    EXPECT_TRUE(std::filesystem::is_directory(folder / "public")) << c.template_id;
    EXPECT_EQ(files_below(folder), files_below(kFixtures / "starter" / c.template_id)) << c.template_id;
  }
  EXPECT_EQ(masked_file(), read_text(kFixtures / "envs" / "created-from-templates.json"));

  // Ports: each from its kind's base, and no two services (nor FastCGI workers) share one.
  std::set<uint32_t> taken;
  const auto all = records::read_envs(envs_file()).value();
  for (const auto& env : all) {
    for (const auto& s : env.services) {
      const bool fastcgi = s.php && s.php->mode == "fastcgi";
      const uint32_t base = fastcgi                                             ? 9000
                            : s.kind == records::ServiceKind::Nginx || s.kind == records::ServiceKind::Apache ? 8000
                            : s.kind == records::ServiceKind::Mysql                                          ? 3306
                                                                                                           : 3000;
      ASSERT_TRUE(s.port) << s.name;
      EXPECT_GE(*s.port, base) << env.slug << "/" << s.name;
      EXPECT_LT(*s.port, base + 100) << env.slug << "/" << s.name;
      for (uint32_t p = *s.port; p < *s.port + (fastcgi ? s.php->workers : 1u); ++p) {
        EXPECT_TRUE(taken.insert(p).second) << "port " << p << " given twice";
      }
    }
  }
}

TEST_F(EnvsCreate, TheSameNameTwiceGetsTheNextSlug) {
  const std::string call = create_call(R"({"name":"My Site","template":"static","services":[]})");
  for (const std::string slug : {"my-site", "my-site-2"}) {
    const auto r = run(call);
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    EXPECT_EQ(out[0], kEnvsChanged);
    EXPECT_NE(out[1].find(R"("slug":")" + slug + R"(","path":)" + quoted((root() / "projects" / slug).string()) +
                          R"(,"domain":")" + slug + R"(.localhost")"),
              std::string::npos)
        << out[1];
  }
  EXPECT_EQ(records::read_envs(envs_file())->size(), 2u);
}

TEST_F(EnvsCreate, RefusalsWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"cmd":"envs_create","args":{}})",
       "invalid args `input` for command `envs_create`: command envs_create missing required key input"},
      {R"({"id":2,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank"}}})",
       "invalid args `input` for command `envs_create`: missing field `services`"},
      {R"({"id":3,"cmd":"envs_create","args":{"input":{"name":"A","services":[]}}})",
       "invalid args `input` for command `envs_create`: missing field `template`"},
      {R"({"id":4,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank","services":[{"name":"x"}]}}})",
       "invalid args `input` for command `envs_create`: element 0: missing field `catalogId`"},
      {R"({"id":5,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank","services":[],"envVars":{"A":1}}}})",
       "invalid args `input` for command `envs_create`: invalid type: integer `1`, expected a string"},
      {R"({"id":6,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank","services":[{"catalogId":"mailpit-1","name":"mail"}]}}})",
       "Mailpit is a shared tool. Open it from the sidebar."},
      // Names an environment can't hold, with their sentences.
      {R"({"id":7,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank","services":[],"envVars":{"APP_ENV":"local","a=b":"x"}}}})",
       R"(a=b can't be a variable name: a name can't hold \"=\".)"},
      {R"({"id":8,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank","services":[],"envVars":{"":"x"}}}})",
       "A variable needs a name."},
      {R"({"id":9,"cmd":"envs_create","args":{"input":{"name":"A","template":"blank","services":[],"envVars":{"A\nB":"x"}}}})",
       "A variable name can't hold a line break."},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& [call, error] : cases) {
    input += call + "\n";
    const std::string id = call.substr(6, call.find(',') - 6);
    expected.push_back("{\"id\":" + id + ",\"err\":" + quoted(error) + "}");
  }
  const auto r = run(input);
  auto out = lines(r.out);
  std::sort(out.begin(), out.end());  // task commands answer in any order
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(std::filesystem::exists(envs_file()));
  EXPECT_FALSE(std::filesystem::exists(root() / "projects"));
}

// Any name a process environment can carry is kept as given, though no shell takes it as one of
// its own names.
TEST_F(EnvsCreate, VariablesKeepEveryNameAnEnvironmentCanHold) {
  const auto r = run(create_call(
      R"({"name":"Vars","template":"blank","services":[],"envVars":{"my-var":"1","app.key":"base64:k=","1ST":"x","B A":""}})"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  const auto envs = records::read_envs(envs_file());
  ASSERT_TRUE(envs && envs->size() == 1u) << r.out;
  EXPECT_EQ(envs->front().env_vars,
            (records::StringMap{{"my-var", "1"}, {"app.key", "base64:k="}, {"1ST", "x"}, {"B A", ""}}));
  EXPECT_EQ(out[1], "{\"id\":1,\"ok\":" + records::env_record_serialize(envs->front()) + "}");
}

// A quit while 300 creations are in flight, with more requests behind it and the input left open:
// every request before the quit gets exactly one answer, every saved environment was answered and
// has its folder, no folder lacks its record, nothing after the quit runs, and the program ends
// with 0 by itself.
TEST_F(EnvsCreate, AQuitWithCreationsInFlight) {
  constexpr int kBefore = 300;
  constexpr int kAfter = 50;
  std::string input;
  for (int i = 1; i <= kBefore; ++i) {
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"envs_create","args":{"input":{"name":"Site )" +
             std::to_string(i) + R"(","template":"static","services":[]}}})" "\n";
  }
  input += R"({"id":1000,"cmd":"system_quit"})" "\n";
  for (int i = 1; i <= kAfter; ++i) {
    input += R"({"id":)" + std::to_string(2000 + i) + R"(,"cmd":"envs_create","args":{"input":{"name":"After )" +
             std::to_string(i) + R"(","template":"static","services":[]}}})" "\n";
  }
  const auto r = testing::run_process(kQuarvo, {"--ipc-stdio"}, input, testing::run_environment(dir_.path()),
                                      std::chrono::seconds(60), /*keep_input_open=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The answers, by request id.
  std::map<int, std::vector<json::Value>> answers;
  for (const auto& line : lines(r.out)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    const json::Value* id = v->find("id");
    if (id == nullptr) continue;  // an event
    const int n = id->type() == json::Value::Type::Unsigned ? static_cast<int>(id->as_unsigned())
                                                             : static_cast<int>(id->as_signed());
    answers[n].push_back(*v);
  }
  std::set<std::string> answered_envs;
  for (int i = 1; i <= kBefore; ++i) {
    ASSERT_EQ(answers[i].size(), 1u) << "request " << i;
    if (const json::Value* ok = answers[i][0].find("ok")) {
      answered_envs.insert(ok->find("id")->as_string());
    } else {
      EXPECT_EQ(answers[i][0].find("err")->as_string(),
                "Quarvo is quitting: envs_create was stopped before it finished.");
    }
  }
  ASSERT_EQ(answers[1000].size(), 1u);
  EXPECT_TRUE(answers[1000][0].find("ok")->is_null());
  for (int i = 2001; i <= 2000 + kAfter; ++i) {
    EXPECT_LE(answers[i].size(), 1u);
    if (!answers[i].empty()) {
      EXPECT_EQ(answers[i][0].find("err")->as_string(), "Quarvo is quitting: envs_create wasn't run.");
    }
  }

  const auto envs = std::filesystem::exists(envs_file()) ? records::read_envs(envs_file()).value()
                                                          : std::vector<records::Environment>{};
  std::set<std::string> folders;
  for (const auto& env : envs) {
    EXPECT_TRUE(env.name.starts_with("Site ")) << env.name;
    EXPECT_TRUE(answered_envs.contains(env.id)) << env.name;
    EXPECT_EQ(files_below(env.path).size(), 1u) << env.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(env.path) / "public" / "index.html")) << env.name;
    folders.insert(std::filesystem::path(env.path).filename().string());
  }
  EXPECT_EQ(answered_envs.size(), envs.size());
  std::set<std::string> made;
  if (std::filesystem::exists(root() / "projects")) {
    for (const auto& e : std::filesystem::directory_iterator(root() / "projects")) {
      made.insert(e.path().filename().string());
    }
  }
  EXPECT_EQ(made, folders);
}

}  // namespace
}  // namespace quarvo
