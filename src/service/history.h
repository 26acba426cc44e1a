#pragma once
// The clip history: newest first, at most 50 entries, with the bytes of the
// newest pictures kept beside it up to 100 MiB so that phones can fetch them.
//
// Not thread-safe: the service holds its mutex around every use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"

namespace tandemly {

inline constexpr size_t kHistoryLimit = 50;
inline constexpr int64_t kKeptPictureBytes = 104'857'600;

inline constexpr std::string_view kSecretText = "Пароль не отправлен";
inline constexpr std::string_view kSecretNote = "из менеджера паролей";
inline constexpr std::string_view kDroppedPictureNote = "Картинка больше не хранится — скопируйте её заново";
// "Не отправлено: больше %d МБ" with the picture limit in MB.
std::string tooLargeNote(int megabytes);

struct HistoryItem {
  std::string ID;
  std::string Text;
  std::string From;
  std::string Platform;
  bool Local = false;
  int64_t Time = 0;  // Unix milliseconds
  std::string Kind;  // "", "image", "secret", "file"
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Size = 0;
  std::string Thumb;  // data URL of a JPEG thumbnail
  std::string Note;
  std::string hash;  // pictures: SHA-256, lower-case hex
  std::string mime;  // pictures from the group: the sender's media type
  std::string FileName;
  std::string MimeType;
  std::string Status;
  double Progress = 0;
  std::string Path;
  std::string blob;
  std::string owner;

  bool operator==(const HistoryItem&) const = default;
};

Json toJson(const HistoryItem& item);
Json toJson(const std::vector<HistoryItem>& items);  // an empty list, never null

// A picture found by its hash: its bytes and media type.
struct KeptPicture {
  Bytes bytes;
  std::string mime;
};

class History {
 public:
  const std::vector<HistoryItem>& items() const { return items_; }
  HistoryItem* newest() { return items_.empty() ? nullptr : &items_.front(); }
  HistoryItem* find(std::string_view id);

  // Puts item in front and applies the caps: 50 entries; kept picture bytes
  // counted from the newest, and once the total passes 100 MiB every older
  // picture's bytes are dropped and its entry gets the dropped note.
  void push(HistoryItem item);
  // Sets the entry's picture fields and, when bytes are given, keeps them.
  void keepPicture(const std::string& id, Bytes bytes);
  const Bytes* picture(std::string_view id) const;
  std::optional<KeptPicture> pictureByHash(std::string_view hash) const;
  void clear();

 private:
  std::vector<HistoryItem> items_;
  std::map<std::string, Bytes, std::less<>> images_;
};

// Fills the picture fields of item: kind "image", size, dimensions and the
// thumbnail as a data URL when there is one.
void imageItem(HistoryItem& item, int64_t width, int64_t height, int64_t size, const Bytes& thumbnail);

// The current time in nanoseconds, in base 36 with lower-case letters.
std::string newID();

}  // namespace tandemly
