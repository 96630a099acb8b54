#include "app/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quarvo::app {
namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = util::hex_digit_value(s[i + 1]);
      const int lo = util::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view key) {
  for (const auto& a : table) {
    if (a.path.size() == key.size() + 1 && a.path[0] == '/' && a.path.substr(1) == key) return &a;
  }
  return nullptr;
}

}  // namespace

std::string content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("Couldn't start the brotli decoder.");
  std::string out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("An embedded file is damaged.");
  return out;
}

Result<ServedAsset> lookup_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    if (const EmbeddedAsset* a = find(table, candidate)) {
      auto bytes = brotli_decode({a->data, a->size});
      if (!bytes) return fail(bytes.error());
      return ServedAsset{std::string(a->path), std::move(*bytes), content_type_for(a->path)};
    }
  }
  return fail(fmt::format("asset not found: {}", path));
}

Result<ServedAsset> lookup_asset(std::string_view request_path) {
  return lookup_asset(embedded_assets(), request_path);
}

}  // namespace quarvo::app
