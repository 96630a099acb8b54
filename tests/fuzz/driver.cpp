// Runs a fuzz target without a fuzzing engine: every seed file given on the command line (files or
// folders), then random mutations of them for QUARVO_FUZZ_SECONDS seconds (default 2). A crash or
// abort fails the run; the mutation seed is printed first so that a failing run can be repeated
// (set QUARVO_FUZZ_SEED).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  static const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "1e999",
                                 "-0", "\\u0000", "\\ud800", "\xEF\xBB\xBF", "\xFF", "9999999999999999999999",
                                 // HTTP heads and chunked bodies
                                 "\r\n", "\r\n\r\n", "\r", "\n", " ", ";", "Host: ", "Content-Length: ",
                                 "Transfer-Encoding: chunked", "Connection: upgrade", "Upgrade: x",
                                 "X-Forwarded-Host: ", "ffffffffffffffff",
                                 // chunk lines, trailer sections and responses
                                 "0\r\n\r\n", "\t", "\v", "=\"", "\\", "HTTP/1.1 101 Switching\r\n",
                                 "HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip, chunked"};
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 1: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 3: {
        const auto& other = seeds[rng() % seeds.size()];
        if (!other.empty()) {
          const size_t from = rng() % other.size();
          s.insert(pos, other.substr(from, 1 + rng() % 32));
        }
        break;
      }
      default:
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds = {"", "[]", "{}", "null", R"({"a":[1,-2,3.5,"x",{"b":null}]})"};
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p = argv[i];
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) seeds.push_back(read(e.path()));
      }
    } else {
      seeds.push_back(read(p));
    }
  }
  for (const auto& s : seeds) run(s);

  const char* env = std::getenv("QUARVO_FUZZ_SECONDS");
  const double seconds = env != nullptr ? std::atof(env) : 2.0;
  const char* fixed = std::getenv("QUARVO_FUZZ_SEED");
  const uint64_t seed = fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::printf("mutation seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 100; ++k, ++n) run(mutate(seeds[rng() % seeds.size()], rng, seeds));
  }
  std::printf("%llu inputs, no failure\n", static_cast<unsigned long long>(n));
  return 0;
}
