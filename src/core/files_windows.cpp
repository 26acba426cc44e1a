// File helpers on Windows. Owner-only access comes from the per-user
// folders these files live in (%AppData%), which inherit the user's ACL.
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/files.h"

namespace tandemly {

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream gives no reason, so the code is chosen by whether the path exists: a missing path
  // gives no_such_file_or_directory, which callers test with is(), and anything else is reported
  // as permission_denied. An error from exists() counts as missing.
  if (!in) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    return fail(Error::system("open " + path.string(),
                              exists ? std::make_error_code(std::errc::permission_denied)
                                     : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // Reads the whole stream in binary mode, with no newline translation.
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is taken as a read failure; reaching end of file is not.
  if (in.bad()) return fail(Error::system("read " + path.string(), std::make_error_code(std::errc::io_error)));
  return out;
}

Status writeFileOwnerOnly(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::system("open " + path.string(), std::make_error_code(std::errc::permission_denied)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so checking after close also catches a failed flush.
  out.close();
  if (!out) return fail(Error::system("write " + path.string(), std::make_error_code(std::errc::io_error)));
  return {};
}

Status makeDirsOwnerOnly(const std::filesystem::path& dir) {
  std::error_code ec;
  // A path that already exists as a folder leaves ec clear.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::system("mkdir " + dir.string(), ec));
  if (!std::filesystem::is_directory(dir, ec)) return fail(Error("mkdir " + dir.string() + ": not a directory"));
  return {};
}

}  // namespace tandemly
