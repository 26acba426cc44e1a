#pragma once
// Converters between the clipboard formats X11 programs speak and the
// backend's one form (UTF-8 text, PNG, full paths). Pure functions; safe
// from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

// STRING is ISO Latin-1 (ICCCM section 2.6.2).
std::string latin1ToUtf8(std::string_view text);
// Characters outside Latin-1 become '?'.
std::string utf8ToLatin1(std::string_view text);

// A text as a program offered it, made safe to pass on: it ends at its first
// NUL (some programs count the terminator), and bytes that are not UTF-8
// become U+FFFD.
std::string cleanUtf8(std::string_view text);

// "file://" and the path with every byte but the unreserved ones and '/'
// percent-encoded. Precondition: path is absolute.
std::string fileUri(std::string_view path);
// The local path of a file: URI ("file:///p", "file://localhost/p" or
// "file:/p"); none for other schemes, other hosts, a relative path, a bad
// escape or an escaped NUL.
std::optional<std::string> fileUriToPath(std::string_view uri);

// text/uri-list (RFC 2483): one URI per line, "#" lines are comments. Only
// local file: URIs are kept, at most max of them.
std::vector<std::string> parseUriList(std::string_view text, size_t max);
// x-special/gnome-copied-files: "copy" or "cut", then one URI per line.
std::vector<std::string> parseGnomeCopiedFiles(std::string_view text, size_t max);

// Each path's URI followed by CRLF.
std::string formatUriList(const std::vector<std::string>& paths);
// "copy", then one URI per line, no line break at the end.
std::string formatGnomeCopiedFiles(const std::vector<std::string>& paths);

// A BMP file of the picture: the 14-byte file header, then the CF_DIBV5 block.
Result<Bytes> encodeBMP(const Picture& picture);

}  // namespace tandemly
