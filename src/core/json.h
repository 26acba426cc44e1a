#pragma once
// JSON helpers over nlohmann::json shared by every reader and writer of the
// file and wire forms.
//
// Readers are tolerant the way the peers expect: unknown keys are ignored, a
// missing key or null leaves the field at its zero value; a value of the
// wrong type is an error naming the key.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandemly {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused before parsing, so hostile input can
// not exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON value; errors carry the parser's own message.
Result<Json> parseJson(std::string_view text);

// Compact form (no blanks), UTF-8 kept as is, invalid UTF-8 replaced by U+FFFD.
std::string dumpCompact(const Json& value);
// Two-space indented form with "<", ">" and "&" written as \u003c, \u003e, \u0026.
std::string dumpIndentedHtmlSafe(const Json& value);

// Field readers for an object; each leaves *out untouched when the key is
// missing or null.
Status readField(const Json& obj, const char* key, std::string& out);
Status readField(const Json& obj, const char* key, int64_t& out);
Status readField(const Json& obj, const char* key, int& out);
Status readField(const Json& obj, const char* key, bool& out);
Status readField(const Json& obj, const char* key, std::vector<std::string>& out);

// Fails unless value is an object (or null, which reads as an empty object);
// what names the record in the error text.
Status expectObject(const Json& value, std::string_view what);

}  // namespace tandemly
