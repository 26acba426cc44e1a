// Configuration folder on Windows: %AppData%\Tandemly.
#include <cstdlib>

#include "core/config.h"
#include "core/files.h"

namespace tandemly {

Result<std::filesystem::path> ConfigDir() {
  std::filesystem::path dir;
  if (const char* home = std::getenv("TANDEMLY_HOME"); home && *home) {
    // The override's bytes are taken as UTF-8, while AppData is read as wide text, so non-ASCII
    // folder names keep their characters.
    dir = std::filesystem::u8path(home);
  } else {
    const wchar_t* appData = _wgetenv(L"AppData");
    // An empty AppData counts as missing; there is no other fallback.
    if (!appData || !*appData) return fail("%AppData% is not defined");
    dir = std::filesystem::path(appData) / L"Tandemly";
  }
  if (auto st = makeDirsOwnerOnly(dir); !st) return fail(st.error());
  return dir;
}

}  // namespace tandemly
