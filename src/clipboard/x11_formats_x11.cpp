/*
 * Converts between X11 clipboard encodings and the backend's forms: Latin-1 and UTF-8 text, local
 * paths and file: URIs in uri-list and gnome-copied-files lists, and pictures as BMP files. The
 * anonymous helpers handle hex digits, unreserved-byte tests, case-blind prefixes, percent
 * decoding and line splitting. The list parsers split with lines and hand each line to
 * fileUriToPath, and the formatters build each line with fileUri.
 */
#include "clipboard/x11_formats_x11.h"

#include <algorithm>

#include "clipboard/utf16.h"
#include "image/dib.h"

namespace tandemly {

namespace {

// -1 marks a byte that is not a hex digit, which percentDecode treats as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unreserved set of URIs; fileUri leaves these bytes as they are.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more bytes: in "a%4" i is 1 and i + 2 is 3, equal to the size, so the text
    // fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi 2 and lo 15 give 47, a '/'; any byte value may come out, an escaped NUL
    // included.
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits at LF, dropping a CR before it.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // A final LF leaves nothing after it, so "a\n" gives one line, not a trailing empty one, while
    // "a\n\nb" gives "a", "" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
  // Called only with bytes up to 0xFF, which need at most two bytes: 0xE9 gives 0xC3 then 0xA9.
  if (cp < 0x80) {
    out += char(cp);
  } else {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) appendUtf8(out, c);
  return out;
}

std::string utf8ToLatin1(std::string_view text) {
  std::u16string wide = utf8ToUtf16(text);
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t u = wide[i];
    // A high surrogate with a unit after it stands with that unit for one character above U+FFFF,
    // so the pair becomes a single '?': U+1F600 gives one '?', not two.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size()) ++i;  // one '?' per pair
    out += u <= 0xFF ? char(u) : '?';
  }
  return out;
}

std::string cleanUtf8(std::string_view text) {
  // The cut comes before conversion, so bytes after the first NUL are never looked at; with no
  // NUL, find returns npos and the whole text is kept.
  text = text.substr(0, text.find('\0'));
  return utf16ToUtf8(utf8ToUtf16(text));
}

std::string fileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> fileUriToPath(std::string_view uri) {
  if (!startsWithNoCase(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    // Another machine's file is not a file here.
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Both forms must leave an absolute path, so "file:p" fails here.
  if (!rest.starts_with('/')) return std::nullopt;
  auto path = percentDecode(rest);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::vector<std::string> parseUriList(std::string_view text, size_t max) {
  std::vector<std::string> paths;
  for (auto line : lines(text)) {
    // The limit is checked before each line, so a max of zero yields nothing; comment lines, blank
    // lines and URIs that are not local files add nothing.
    if (paths.size() >= max) break;
    if (line.empty() || line.front() == '#') continue;
    if (auto path = fileUriToPath(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::string> parseGnomeCopiedFiles(std::string_view text, size_t max) {
  auto all = lines(text);
  // The first line must be exactly "copy" or "cut"; both lead to the same list of paths, and later
  // lines that are not local file URIs are skipped.
  if (all.empty() || (all.front() != "copy" && all.front() != "cut")) return {};
  std::vector<std::string> paths;
  for (size_t i = 1; i < all.size() && paths.size() < max; ++i)
    if (auto path = fileUriToPath(all[i])) paths.push_back(std::move(*path));
  return paths;
}

std::string formatUriList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += fileUri(p) + "\r\n";
  return out;
}

std::string formatGnomeCopiedFiles(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + fileUri(p);
  return out;
}

Result<Bytes> encodeBMP(const Picture& picture) {
  auto dib = encodeDIBV5(picture);
  if (!dib) return fail(dib.error());
  constexpr uint32_t kFileHeader = 14;
  // The three header fields are written little-endian, lowest byte first: total covers the file
  // header and the whole DIB block, and pixels is the offset just past the file header and the
  // DIBV5 header.
  uint32_t total = uint32_t(kFileHeader + dib->size());
  uint32_t pixels = uint32_t(kFileHeader + kDIBV5HeaderSize);
  Bytes out = {'B', 'M'};
  for (uint32_t v : {total, 0u, pixels})
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  out.insert(out.end(), dib->begin(), dib->end());
  return out;
}

}  // namespace tandemly
