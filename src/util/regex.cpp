#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quarvo::util {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int error) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(error, buffer, sizeof buffer);
  if (n < 0) return fmt::format("regular expression error {}", error);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// The length of the UTF-8 character that begins at `i` (1 past the end or for a stray byte).
size_t char_length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - i);
}

std::optional<RegexMatch> match_at(const pcre2_code* code, MatchData& md, std::string_view subject,
                                   size_t start) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, PCRE2_NO_UTF_CHECK, md.data, nullptr);
  if (rc <= 0) return std::nullopt;  // no match, or a limit was reached
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  const uint32_t pairs = pcre2_get_ovector_count(md.data);
  RegexMatch m;
  m.groups.resize(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] < ov[2 * i]) continue;
    m.groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  if (!m.groups[0]) return std::nullopt;
  return m;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                                   nullptr);
  if (code == nullptr) {
    return fail(fmt::format("{} at offset {}", pcre2_message(error), offset));
  }
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return Regex(std::string(pattern), std::move(owned));
}

Regex Regex::fixed(std::string_view pattern) {
  auto r = compile(pattern);
  if (!r) {
    std::fprintf(stderr, "[quarvo] bad built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t start) const {
  if (start > subject.size() || !is_valid_utf8(subject)) return std::nullopt;
  MatchData md(code_->code);
  if (md.data == nullptr) return std::nullopt;
  return match_at(code_->code, md, subject, start);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  if (!is_valid_utf8(subject)) return out;
  MatchData md(code_->code);
  if (md.data == nullptr) return out;
  size_t start = 0;
  while (start <= subject.size()) {
    auto m = match_at(code_->code, md, subject, start);
    if (!m) break;
    const size_t begin = static_cast<size_t>(m->whole().data() - subject.data());
    size_t next = begin + m->whole().size();
    // An empty match moves on by one character so that the scan ends.
    if (m->whole().empty()) next = begin < subject.size() ? begin + char_length(subject, begin) : begin + 1;
    out.push_back(std::move(*m));
    start = next;
  }
  return out;
}

}  // namespace quarvo::util
