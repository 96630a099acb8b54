#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "shell/permissions.hpp"

namespace quarvo {
namespace {

struct Table {
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> streams;
  std::vector<app::EmbeddedAsset> entries;

  Table(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [key, text] : files) {
      size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
      std::vector<unsigned char> out(size);
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
      out.resize(size);
      keys.push_back(key);
      streams.push_back(std::move(out));
    }
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], streams[i].data(), streams[i].size()});
  }
};

TEST(Assets, LookupFallbacks) {
  const Table table{{"/index.html", "<page>"},
                     {"/favicon.svg", "<svg/>"},
                     {"/assets/index-abc.js", "js();"},
                     {"/assets/index-abc.css", "css{}"},
                     {"/docs.html", "<docs>"},
                     {"/guide/index.html", "<guide>"},
                     {"/fonts/a b.woff2", "font"}};
  struct Case {
    std::string request;
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},  // the last fallback
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css/", "/assets/index-abc.css", "text/css"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/fonts/a%20b.woff2", "/fonts/a b.woff2", "font/woff2"},
      {"/assets/%69ndex-abc.js", "/assets/index-abc.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto served = app::lookup_asset(table.entries, c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->path, c.path) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
  EXPECT_EQ(app::lookup_asset(table.entries, "/docs")->bytes, "<docs>");

  const Table no_page{{"/favicon.svg", "<svg/>"}};
  EXPECT_EQ(app::lookup_asset(no_page.entries, "/missing.js").error(), "asset not found: missing.js");
  EXPECT_EQ(app::lookup_asset(no_page.entries, "/").error(), "asset not found: index.html");
}

TEST(Assets, TheBuiltInterfaceIsEmbedded) {
  auto page = app::lookup_asset("/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  auto icon = app::lookup_asset("/favicon.svg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->content_type, "image/svg+xml");
  EXPECT_EQ(app::embedded_icons().size(), 6u);
}

TEST(Assets, ADamagedStreamIsAnError) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(app::brotli_decode(junk));
}

TEST(PagePermissions, Opener) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org/docs", true}, {"http://shop.localhost:8080/", true},
      {"mailto:someone@example.org", true}, {"tel:+4930123456", true},
      {"HTTPS://EXAMPLE.ORG", true},      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},     {"ftp://example.org/", false},
      {"quarvo://app/index.html", false}, {"", false},
      {"/etc/passwd", false},             {"httpx://a", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(shell::check_open_url(url).has_value(), allowed) << url;
  EXPECT_EQ(shell::check_open_url("file:///etc/passwd").error(),
            "file:///etc/passwd can't be opened from the page: only http, https, mailto and tel addresses can.");
}

TEST(PagePermissions, WindowAndDialogOperations) {
  for (const char* allowed : {"shell:window.minimize", "shell:window.toggleMaximize", "shell:window.close",
                              "shell:window.startDragging", "shell:opener.openUrl", "shell:opener.revealItem",
                              "shell:dialog.message", "shell:dialog.confirm"}) {
    EXPECT_TRUE(shell::page_operation(allowed)) << allowed;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"shell:window.setSize", "The page isn't allowed to use window.setSize."},
      {"shell:window.hide", "The page isn't allowed to use window.hide."},
      {"shell:window.setPosition", "The page isn't allowed to use window.setPosition."},
      {"shell:window.setDecorations", "The page isn't allowed to use window.setDecorations."},
      {"shell:shell.execute", "The page isn't allowed to use shell.execute."},
      {"shell:window.Minimize", "The page isn't allowed to use window.Minimize."},
  };
  for (const auto& [name, text] : refused) EXPECT_EQ(shell::page_operation(name).error(), text);
}

}  // namespace
}  // namespace quarvo
