#pragma once
// Reading a URL query as browsers write it (application/x-www-form-urlencoded).
#include <optional>
#include <string>
#include <string_view>

namespace tandemly {

// The value of the first pair named key in a raw query (the part after
// "?"), decoded: "+" is a blank and "%XX" a byte. Pairs with a malformed
// escape are skipped, as if absent. A key without "=" has the empty value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// A decimal integer that fills the whole text, with an optional leading
// "-"; none when unreadable or out of range.
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace tandemly
