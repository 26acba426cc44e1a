/*
 * Opens the log file on Windows through the C runtime: the size is checked with std::filesystem,
 * an oversized file is rotated, and the file is opened for appending and given a start banner.
 */
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cstdio>

#include "shell/entry.h"

namespace tandemly {

long currentPid() { return static_cast<long>(_getpid()); }

Result<std::shared_ptr<FdWriter>> openLogFile(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point now, long pid) {
  const std::filesystem::path path = dir / "tandemly.log";
  std::error_code ec;
  // The error_code overload lets a missing file skip rotation instead of throwing.
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRotateBytes) {
    std::filesystem::path old = path;
    old += ".old";
    std::filesystem::rename(path, old, ec);  // replaces an older generation; failure ignored
  }
  // The wide-character path keeps non-ASCII folders working; _O_BINARY stops newline translation,
  // and _O_NOINHERIT keeps child processes from inheriting the descriptor.
  int fd = _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(Error::fromErrno("open " + path.string()));
  auto file = std::make_shared<FdWriter>(fd, true);
  char banner[128];
  int n = std::snprintf(banner, sizeof banner, "\n--- %s start, pid %ld\n", rfc3339Local(now, 0).c_str(), pid);
  (void)file->write(std::string_view(banner, static_cast<size_t>(n)));
  return file;
}

}  // namespace tandemly
