#pragma once
// Files compiled into the program by cmake/EmbedFiles.cmake.
#include <span>
#include <string_view>

namespace tandemly {

struct EmbeddedFile {
  std::string_view name;   // path relative to the folder given to embed_files()
  std::string_view bytes;  // the file's content; lives for the whole process
};

}  // namespace tandemly
