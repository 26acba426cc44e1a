#pragma once
// UTF-8 <-> UTF-16 for the clipboard formats that carry wide text (Windows
// text and file lists). Pure functions; safe from any thread.
#include <string>
#include <string_view>

namespace tandemly {

// Characters outside the basic plane become surrogate pairs; a byte sequence
// that is not valid UTF-8 becomes U+FFFD, one per bad byte.
std::u16string utf8ToUtf16(std::string_view text);

// An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace tandemly
