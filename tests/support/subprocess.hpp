#pragma once
// Runs a program with given input and environment and collects what it printed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvo::testing {

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or by the time limit
  std::string out;
  std::string err;
};

// `env` entries replace (or, with nullopt, remove) variables of the test's own environment.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::seconds limit = std::chrono::seconds(30));

// Lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace quarvo::testing
