/*
 * Implements the file helpers with raw POSIX calls, so new files and folders get owner-only modes
 * as they are created, and each failure returns an Error carrying the errno of the call that
 * failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace tandemly {

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which could overwrite errno.
      Error e = Error::fromErrno("read " + path.string());
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFileOwnerOnly(const std::filesystem::path& path, std::string_view bytes) {
  // The 0600 mode applies only when the file is created; an existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open " + path.string()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::fromErrno("write " + path.string());
      ::close(fd);
      return fail(e);
    }
    // A short write advances past the bytes written and writes the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Close can still report a failed write, so its result counts.
  if (::close(fd) != 0) return fail(Error::fromErrno("close " + path.string()));
  return {};
}

Status makeDirsOwnerOnly(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Each prefix is made in turn, e.g. /a, then /a/b; EEXIST also passes for a prefix that is a
    // plain file, which the stat below catches.
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(Error::fromErrno("mkdir " + partial.string()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::fromErrno("mkdir " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(Error("mkdir " + dir.string() + ": not a directory"));
  return {};
}

}  // namespace tandemly
