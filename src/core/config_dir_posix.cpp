// Configuration folder on Linux and other XDG systems.
#include <cstdlib>

#include "core/config.h"
#include "core/files.h"

namespace tandemly {

namespace {

Result<std::filesystem::path> userConfigDir() {
  // An empty XDG_CONFIG_HOME counts as unset and falls through to HOME; a relative one is refused
  // rather than resolved against the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (!p.is_absolute()) return fail("path in $XDG_CONFIG_HOME is relative");
    return p;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  // With HOME=/home/u and no XDG value, ConfigDir ends at /home/u/.config/Tandemly.
  return std::filesystem::path(home) / ".config";
}

}  // namespace

Result<std::filesystem::path> ConfigDir() {
  std::filesystem::path dir;
  if (const char* home = std::getenv("TANDEMLY_HOME"); home && *home) {
    dir = home;
  } else {
    auto base = userConfigDir();
    if (!base) return fail(base.error());
    dir = *base / "Tandemly";
  }
  if (auto st = makeDirsOwnerOnly(dir); !st) return fail(st.error());
  return dir;
}

}  // namespace tandemly
