#pragma once
// Record fields of a patch where null means something other than a missing key.

#include <optional>
#include <string_view>

#include "json/read.hpp"

namespace quarvo::store {

// A missing key leaves `out` unset; null sets it to an empty inner value; anything else goes
// through `read`.
template <class T, class Read>
json::Field nullable_patch_field(std::string_view key, std::optional<std::optional<T>>& out, Read read) {
  return {key, false, [&out, read](const json::Value& v) -> Status {
            auto r = json::read_nullable(v, read);
            if (!r) return fail(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}

}  // namespace quarvo::store
