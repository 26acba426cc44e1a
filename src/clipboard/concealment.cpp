/*
 * Turns the marks a backend reports into one Concealment level. Exclusion marks outrank opt-out
 * marks, and opt-out marks count only when present and holding 0.
 */
#include "clipboard/concealment.h"

namespace tandemly {

Concealment concealmentFromMarks(const MarkProbe& probe) {
  for (auto name : {kExcludeFromMonitorMark, kViewerIgnoreMark})
    if (probe.available(name)) return Concealment::Excluded;
  for (auto name : {kHistoryMark, kCloudMark}) {
    if (!probe.available(name)) continue;
    if (auto value = probe.readDWORD(name); value && *value == 0) return Concealment::NoHistory;
  }
  return Concealment::None;
}

}  // namespace tandemly
