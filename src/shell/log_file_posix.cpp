/*
 * Opens the log file on POSIX: it is rotated once at start-up when larger than 1 MiB, opened
 * append-only with owner-only permission, and given a banner with the local time and pid.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "shell/entry.h"

namespace tandemly {

long currentPid() { return static_cast<long>(::getpid()); }

Result<std::shared_ptr<FdWriter>> openLogFile(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point now, long pid) {
  const std::filesystem::path path = dir / "tandemly.log";
  // Rotation happens only here, at start-up; failures to look or move are
  // ignored and the old file keeps growing.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > kLogRotateBytes) {
    // rename replaces an existing ".old" file, so only one older generation is kept.
    std::filesystem::path old = path;
    old += ".old";
    (void)::rename(path.c_str(), old.c_str());
  }
  // O_APPEND keeps each write at the end of the file; O_CLOEXEC keeps the descriptor out of
  // programs this process executes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open " + path.string()));
  auto file = std::make_shared<FdWriter>(fd, true);
  char banner[128];
  int n = std::snprintf(banner, sizeof banner, "\n--- %s start, pid %ld\n", rfc3339Local(now, 0).c_str(), pid);
  (void)file->write(std::string_view(banner, static_cast<size_t>(n)));
  return file;
}

}  // namespace tandemly
