#pragma once
// The interface's files, built into the program: one brotli stream per file, keyed by its path
// with a leading '/', and the lookup the shell serves the page's own origin with.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::app {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html"
  const unsigned char* data;    // brotli stream
  size_t size;
};

// The table generated at build time from the interface's build output.
std::span<const EmbeddedAsset> embedded_assets();
// The application's icon as PNG images, "/icon-16.png" to "/icon-256.png".
std::span<const EmbeddedAsset> embedded_icons();

struct ServedAsset {
  std::string path;          // the key that matched
  std::string bytes;         // decoded
  std::string content_type;  // by the file name's extension
};

// Serves a request path: a trailing '/' dropped, percent-decoded, the leading '/' dropped, empty
// meaning "index.html"; then the path, the path + ".html", the path + "/index.html", and
// "index.html" are tried in that order. None found: "asset not found: {path}".
Result<ServedAsset> lookup_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);
Result<ServedAsset> lookup_asset(std::string_view request_path);

// The content type of a file name ("text/html", "text/javascript", ...).
std::string content_type_for(std::string_view file_name);

// A brotli stream decoded; fails for a damaged stream.
Result<std::string> brotli_decode(std::span<const unsigned char> stream);

}  // namespace quarvo::app
