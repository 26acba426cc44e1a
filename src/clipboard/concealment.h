#pragma once
// How content on the clipboard asks not to be monitored. Password managers
// and our own file promises set registered formats with these names; the
// rules are the same whatever the platform keeps them in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tandemly {

inline constexpr std::string_view kExcludeFromMonitorMark = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view kViewerIgnoreMark = "Clipboard Viewer Ignore";
inline constexpr std::string_view kHistoryMark = "CanIncludeInClipboardHistory";
inline constexpr std::string_view kCloudMark = "CanUploadToCloudClipboard";

enum class Concealment : int {
  None = 0,
  // A monitor-exclusion mark is present.
  Excluded = 1,
  // The content opts out of clipboard history or cloud upload (a 32-bit 0).
  NoHistory = 2,
};

// What a backend can tell about the marks on the clipboard now.
struct MarkProbe {
  std::function<bool(std::string_view name)> available;
  // The first four bytes of the mark as a little-endian value; none when the
  // mark is absent, shorter than four bytes or unreadable.
  std::function<std::optional<uint32_t>(std::string_view name)> readDWORD;
};

// Excluded when either exclusion mark is available (checked first), else
// NoHistory when either opt-out mark holds 0, else None.
Concealment concealmentFromMarks(const MarkProbe& probe);

}  // namespace tandemly
