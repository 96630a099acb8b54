// The real binary's command line without a display: the usage, the version and an unknown
// argument are answered at once, before any window, data folder or input is touched.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

const std::filesystem::path kQuarvo = QUARVO_BINARY;

std::string usage(const std::filesystem::path& data_home) {
  return "Quarvo 0.1.2 sets up and runs local web-development environments: projects with their own\n"
         "services, ports and <name>.localhost addresses.\n"
         "\n"
         "Usage: quarvo [--ipc-stdio | --automation | --help | --version]\n"
         "\n"
         "Without an option Quarvo opens its window.\n"
         "  --ipc-stdio   run without a window: one JSON request a line on standard input\n"
         "                ({\"id\":1,\"cmd\":\"envs_list\",\"args\":{}}), one answer or event a line on\n"
         "                standard output\n"
         "  --automation  let WebKitWebDriver drive the window (for end-to-end tests)\n"
         "  --help        show this text\n"
         "  --version     show the version\n"
         "\n"
         "Its data lives in " + (data_home / "quarvo").string() +
         ": settings, environments, installed packages and the services' data.\n";
}

TEST(CommandLine, HelpVersionAndUnknownArgumentsNeedNoDisplay) {
  testing::TempDir dir;
  const auto data_home = dir / "data";
  const std::map<std::string, std::optional<std::string>> no_display = {
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"XDG_DATA_HOME", data_home.string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
  };
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string unknown = "Unknown option \"--verbose\": quarvo --help lists the options.\n";
  const Case cases[] = {
      {{"--help"}, 0, usage(data_home), ""},
      {{"--version"}, 0, "Quarvo 0.1.2\n", ""},
      {{"--verbose"}, 2, "", unknown},
      // An unknown argument wins over everything else, wherever it stands; --help over --version.
      {{"--ipc-stdio", "--verbose"}, 2, "", unknown},
      {{"--help", "--verbose"}, 2, "", unknown},
      {{"-h"}, 2, "", "Unknown option \"-h\": quarvo --help lists the options.\n"},
      {{"extra"}, 2, "", "Unknown option \"extra\": quarvo --help lists the options.\n"},
      {{"--version", "--help"}, 0, usage(data_home), ""},
      {{"--automation", "--version"}, 0, "Quarvo 0.1.2\n", ""},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    // The input would be read as requests by --ipc-stdio: none of these reads it. The limit only
    // ends a start that hangs (waiting for a display, say).
    const auto r = testing::run_process(kQuarvo, c.args, "{\"id\":1,\"cmd\":\"envs_list\"}\n", no_display,
                                        std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, c.exit_code) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_FALSE(std::filesystem::exists(data_home)) << what;
  }
}

// Without a display and without --ipc-stdio, the window can't open: one line says so, in the
// shell's own words after "error while building Quarvo: ", and the exit status is 101.
TEST(CommandLine, TheWindowWithoutADisplayEndsWith101) {
  testing::TempDir dir;
  const auto r = testing::run_process(kQuarvo, {}, "",
                                      {{"DISPLAY", std::nullopt},
                                       {"WAYLAND_DISPLAY", std::nullopt},
                                       {"XDG_DATA_HOME", (dir / "data").string()},
                                       {"XDG_CONFIG_HOME", (dir / "config").string()}},
                                      std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.err.starts_with("error while building Quarvo: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quarvo
