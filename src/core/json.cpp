/*
 * Parses JSON text after a bracket count that refuses deep nesting, writes values in compact or
 * HTML-safe indented form, and reads typed fields out of parsed objects. Each field reader looks
 * the key up, treats missing and null alike, checks the type before assigning, and builds its
 * error text through typeError so the key and both type names appear in it.
 */
#include "core/json.h"

#include <limits>

namespace tandemly {

namespace {

// Deepest nesting of arrays and objects, counted outside strings. Stops
// counting once limit is passed.
int nestingDepth(std::string_view text, int limit) {
  // For [{"a":"]"}] the bracket inside the string is skipped and the result is 2.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // deepest rises only when a new level is reached; returning as soon as it passes limit keeps
      // the scan short on large inputs.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

Error typeError(const char* key, const Json& v, const char* want) {
  return Error(std::string("cannot unmarshal ") + v.type_name() + " into field \"" + key + "\" of type " + want);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) return fail("nesting too deep");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the rest.
    std::string what = e.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
    return fail(what);
  }
}

std::string dumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dumpIndentedHtmlSafe(const Json& value) {
  std::string raw = value.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These characters can only occur inside strings, so replacing them
  // everywhere never touches the structure.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Status readField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(typeError(key, *it, "string"));
  out = it->get<std::string>();
  return {};
}

Status readField(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so this branch takes only negative
  // values; floats such as 1.5 match neither branch and fail.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  // 9223372036854775807 is accepted here, 9223372036854775808 is refused.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  return fail(typeError(key, *it, "int64"));
}

Status readField(const Json& obj, const char* key, int& out) {
  // Starting from the current value keeps out unchanged when the key is missing or null, since the
  // int64 reader then leaves v alone.
  int64_t v = out;
  if (auto st = readField(obj, key, v); !st) return st;
  // Example: 3000000000 reads as int64 but fails here for a 32-bit int.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return fail(std::string("number out of range for field \"") + key + "\"");
  out = static_cast<int>(v);
  return {};
}

Status readField(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(typeError(key, *it, "bool"));
  out = it->get<bool>();
  return {};
}

Status readField(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(typeError(key, *it, "list of strings"));
  // Filled in a local list so a wrong element midway leaves out as it was.
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(typeError(key, v, "string"));
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status expectObject(const Json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return {};
  return fail(std::string("cannot unmarshal ") + value.type_name() + " into " + std::string(what));
}

}  // namespace tandemly
