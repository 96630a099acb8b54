#include <sys/stat.h>

#include <optional>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "shell/permissions.hpp"
#include "shell/reveal.hpp"
#include "shell/tray_icon.hpp"
#include "test_support.hpp"
#include "util/utf8.hpp"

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
                              "shell:window.startDragging", "shell:window.hideTooltip", "shell:opener.openUrl",
                              "shell:opener.revealItem",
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

// Showing an item in its folder: the file manager first, the folder with the desktop's handler
// where none answers, and every failure one sentence naming the item, the system's reason in it.
TEST(Reveal, TheFileManagerThenTheFolderAndEveryFailureNamesTheItem) {
  testing::TempDir dir;
  testing::write_text(dir / "site.conf", "server {}\n");
  std::filesystem::create_directories(dir / "data");
  const std::string no_handler = "No application is registered as handling this file";
  struct Case {
    std::string what;
    std::filesystem::path item;
    bool file_manager;                   // a file manager answers
    std::optional<std::string> refusal;  // why the folder can't be opened
    std::optional<std::string> error;    // the answer's sentence
    bool asked;                          // the file manager was asked
    bool folder_opened;
  };
  const std::string at = util::path_text(dir.path());
  const Case cases[] = {
      {"a file the file manager shows", dir / "site.conf", true, std::nullopt, std::nullopt, true, false},
      {"a folder the file manager shows", dir / "data", true, std::nullopt, std::nullopt, true, false},
      {"no file manager: the folder that holds it opens", dir / "data", false, std::nullopt, std::nullopt, true, true},
      {"no file manager and no handler of folders", dir / "site.conf", false, no_handler,
       "Couldn't show " + at + "/site.conf in its folder: " + no_handler, true, true},
      {"an item that isn't there", dir / "data" / "db", true, std::nullopt,
       "Couldn't show " + at + "/data/db in its folder: it doesn't exist.", false, false},
      {"a relative path", "data/db", true, std::nullopt, "Couldn't show \"data/db\" in its folder: it isn't an absolute path.",
       false, false},
      {"no path", "", true, std::nullopt, "Couldn't show \"\" in its folder: it isn't an absolute path.", false, false},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> asked;
    std::optional<std::filesystem::path> opened;
    const shell::RevealSteps steps{
        [&](const std::filesystem::path& item) {
          asked = item;
          return c.file_manager;
        },
        [&](const std::filesystem::path& folder) -> Status {
          opened = folder;
          if (c.refusal) return fail(*c.refusal);
          return {};
        }};
    const Status r = shell::reveal_item(c.item, steps);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.what;
    EXPECT_EQ(asked.has_value(), c.asked) << c.what;
    if (asked) {
      EXPECT_EQ(*asked, c.item) << c.what;
    }
    EXPECT_EQ(opened.has_value(), c.folder_opened) << c.what;
    if (opened) {
      EXPECT_EQ(*opened, c.item.parent_path()) << c.what;
    }
  }
}


// The tray icon goes into the session's runtime folder when it is the user's own, else into the
// data root; a runtime folder of another user, or one others may write, gets nothing.
TEST(TrayIcon, WrittenOnlyIntoAFolderOfTheUsersOwn) {
  const testing::TempDir dir;
  const auto runtime = dir.path() / "runtime";
  const auto root = dir.path() / "root";
  for (const auto& d : {runtime, root}) {
    std::filesystem::create_directory(d);
    ::chmod(d.c_str(), 0700);
  }
  const std::string name = shell::tray_icon_file_name();
  auto written = shell::write_tray_icon("icon", runtime, root);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, runtime / name);
  EXPECT_EQ(testing::read_text(runtime / name), "icon");

  // No runtime folder, or one others may write: the data root.
  std::filesystem::remove(runtime / name);
  ::chmod(runtime.c_str(), 0777);
  for (const auto& given : {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>(runtime)}) {
    written = shell::write_tray_icon("icon", given, root);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, root / name);
  }
  EXPECT_FALSE(std::filesystem::exists(runtime / name));

  // Neither fit: no file, and a sentence with both reasons.
  ::chmod(root.c_str(), 0777);
  written = shell::write_tray_icon("icon", runtime, root);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("The tray icon couldn't be written"), std::string::npos) << written.error();
  EXPECT_NE(written.error().find(util::path_text(runtime)), std::string::npos) << written.error();
  EXPECT_NE(written.error().find(util::path_text(root)), std::string::npos) << written.error();
}

}  // namespace
}  // namespace quarvo
