#pragma once
// Files promised on the clipboard before they are here: the platform-neutral
// half of delayed rendering. A backend announces the formats without data;
// when a program pastes, it asks the book for the promises, has every file
// fetched, and hands the data built here to the system.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "image/picture.h"

namespace tandemly {

struct FilePromise {
  std::string Name;    // the file's name as the user sees it
  bool Image = false;  // its MIME type starts with "image/"
  // Makes the file available locally and returns its full path. Called with
  // the name of the program that pastes; may take as long as a download.
  std::function<Result<std::string>(const std::string& requester)> Fetch;
};

// The formats a promise offers.
enum class PromiseFormat { FileList, Picture };

// A single picture is also offered as a picture; anything else only as a
// file list.
bool offersPicture(const std::vector<FilePromise>& promises);

// The marks put with every promise, in this order, so that clipboard history,
// cloud clipboards and monitors (our own watcher included) skip it.
struct PromiseMark {
  std::string_view name;
  Bytes value;
};
std::vector<PromiseMark> promiseMarks();

// The promises now on the clipboard and who to tell about own writes.
// Thread safety: all members may be called from any thread.
class PromiseBook {
 public:
  // Replaces the promises; markOwnWrite is called after each own write that
  // serves them (the put itself and every render).
  void Put(std::vector<FilePromise> promises, std::function<void()> markOwnWrite);
  // Another program took the clipboard: the promises are gone.
  void Clear();
  std::vector<FilePromise> Current() const;
  void NoteOwnWrite() const;

 private:
  mutable std::mutex mu_;
  std::vector<FilePromise> current_;
  std::function<void()> markOwnWrite_;
};

// The program name used when the requester cannot be found.
inline constexpr std::string_view kUnknownRequester = "неизвестная программа";

// Fetches every promise in order; the first failure fails the whole paste.
Result<std::vector<std::string>> fetchPromises(const std::vector<FilePromise>& promises,
                                               const std::string& requester);

// The DROPFILES block of a file list: a 20-byte header (list offset 20, drop
// point 0,0, non-client 0, wide 1), then each path in UTF-16 with its NUL,
// then one more NUL.
Bytes dropFiles(const std::vector<std::string>& paths);

// Reads a picture file (PNG, JPEG or BMP) and decodes it.
Result<Picture> readPictureFile(const std::string& path);

// The data a paste of one format receives: the DROPFILES block for a file
// list, the CF_DIBV5 block of the first file for a picture. Runs every fetch.
Result<Bytes> renderPromise(const std::vector<FilePromise>& promises, PromiseFormat format,
                            const std::string& requester);

}  // namespace tandemly
