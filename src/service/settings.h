#pragma once
// The settings form's record and its checks.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tandemly {

struct Settings {
  std::string DeviceName;
  std::string Secret;  // the group key, in plain: the form edits it
  int Port = 0;
  std::vector<std::string> ManualPeers;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kEmptyNameError = "имя устройства не может быть пустым";
inline constexpr std::string_view kPortRangeError = "порт должен быть в диапазоне 1024–65535";

Json toJson(const Settings& s);
// Reads the form's record; keys as toJson writes them.
Result<Settings> settingsFromJson(const Json& j);

// Blanks (space, tab, line breaks) trimmed from both ends.
std::string trimBlanks(std::string_view s);

// Trims the name and checks name and port; the first failing check's
// message. The group key is kept as typed.
Result<Settings> checkSettings(Settings s);

// Trims each entry, drops empty ones, and gives entries without a port the
// default port 47823 (a bare IPv6 address in square brackets). Order is
// kept; the result is never null.
std::vector<std::string> cleanManualPeers(const std::vector<std::string>& peers);

}  // namespace tandemly
