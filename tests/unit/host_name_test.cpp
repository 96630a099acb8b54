#include <gtest/gtest.h>

#include "util/host_name.hpp"

namespace quarvo::util {
namespace {

TEST(HostName, LocalhostNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Labels of 63, 63, 63, n and "localhost", with their dots: 253 bytes in all for n = 51.
  const auto of_length = [&](size_t n) {
    return label63 + "." + label63 + "." + label63 + "." + std::string(n, 'b') + ".localhost";
  };
  ASSERT_EQ(of_length(51).size(), 253u);
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"localhost", true},
      {"shop.localhost", true},
      {"a.b-c.localhost", true},
      {"x1.localhost", true},
      {label63 + ".localhost", true},
      {of_length(51), true},
      {of_length(52), false},  // 254 bytes
      {label64 + ".localhost", false},
      {"", false},
      {"localhosx", false},
      {".localhost", false},
      {"a..localhost", false},
      {"-a.localhost", false},
      {"a-.localhost", false},
      {"a_b.localhost", false},
      {"Shop.localhost", false},
      {"shop.localhost.", false},
      {"shop.example.com", false},
      {"shoplocalhost", false},
      {"../etc.localhost", false},
      {"a/b.localhost", false},
      {"localhost.localhost", true},
      {"sh\xc3\xb6p.localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_localhost_name(c.name), c.accepted) << c.name;
}

TEST(HostName, TrailingDots) {
  EXPECT_EQ(trim_trailing_dots("shop.localhost..."), "shop.localhost");
  EXPECT_EQ(trim_trailing_dots("..."), "");
  EXPECT_EQ(trim_trailing_dots("a.b"), "a.b");
}

}  // namespace
}  // namespace quarvo::util
