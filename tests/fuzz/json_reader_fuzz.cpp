// Fuzz target for the strict JSON reader and the record readers built on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  (void)json::describe(*value);
  (void)records::read_environment_list(*value);
  (void)core::read_settings_patch(*value);

  // What the reader accepted, written compactly, reads back as the same document.
  const json::Ordered doc = json::to_ordered(*value);
  auto again = json::parse(json::compact(doc));
  if (!again || json::to_ordered(*again) != doc) std::abort();
  return 0;
}
