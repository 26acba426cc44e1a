#pragma once
#include <string>
#include <string_view>

namespace tandemly {

// The first match of (?m)^\s+version:\s*"([^"]+)" in text, or "dev": an
// indented, double-quoted version line; the top-level `version: '3'` and
// commented lines do not match.
std::string versionFromBuildConfig(std::string_view text);

// The program's version, from the build configuration compiled into it.
const std::string& AppVersion();

}  // namespace tandemly
