#pragma once
// Small file helpers with owner-only permissions, errors as values.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandemly {

// The whole file. A missing file gives an error whose is(no_such_file_or_directory) holds.
Result<std::string> readFile(const std::filesystem::path& path);
// Truncates and writes in one go; creates the file as 0600 when missing.
Status writeFileOwnerOnly(const std::filesystem::path& path, std::string_view bytes);
// Creates dir and missing parents as 0700; an existing folder is left as is.
Status makeDirsOwnerOnly(const std::filesystem::path& dir);

}  // namespace tandemly
