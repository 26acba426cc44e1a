/*
 * Keeps the clip history as a vector ordered newest first, next to a map from entry ID to picture
 * bytes, and turns entries into the window's JSON. push is the one place the caps apply: it trims
 * the list to kHistoryLimit, then drops picture bytes past kKeptPictureBytes and any bytes whose
 * entry has left the list. Bytes stored with keepPicture after push escape the budget until the
 * next push. picture and pictureByHash read only the map, so an entry whose bytes were dropped is
 * still found but yields no picture.
 */
#include "service/history.h"

#include <chrono>

namespace tandemly {

std::string tooLargeNote(int megabytes) { return "Не отправлено: больше " + std::to_string(megabytes) + " МБ"; }

// Optional fields are written only when set (non-empty or non-zero), so a plain text entry carries
// just id, text, from, platform, local and time; hash, mime, blob and owner are never written.
Json toJson(const HistoryItem& it) {
  Json j;
  j["id"] = it.ID;
  j["text"] = it.Text;
  j["from"] = it.From;
  j["platform"] = it.Platform;
  j["local"] = it.Local;
  j["time"] = it.Time;
  if (!it.Kind.empty()) j["kind"] = it.Kind;
  if (it.Width) j["width"] = it.Width;
  if (it.Height) j["height"] = it.Height;
  if (it.Size) j["size"] = it.Size;
  if (!it.Thumb.empty()) j["thumb"] = it.Thumb;
  if (!it.Note.empty()) j["note"] = it.Note;
  if (!it.FileName.empty()) j["fileName"] = it.FileName;
  if (!it.MimeType.empty()) j["mimeType"] = it.MimeType;
  if (!it.Status.empty()) j["status"] = it.Status;
  if (it.Progress != 0) j["progress"] = it.Progress;
  if (!it.Path.empty()) j["path"] = it.Path;
  return j;
}

Json toJson(const std::vector<HistoryItem>& items) {
  Json a = Json::array();
  for (const auto& it : items) a.push_back(toJson(it));
  return a;
}

HistoryItem* History::find(std::string_view id) {
  for (auto& it : items_)
    if (it.ID == id) return &it;
  return nullptr;
}

void History::push(HistoryItem item) {
  // Inserting at the front keeps the newest-first order that newest() and the picture budget rely
  // on; the resize then cuts the oldest tail beyond 50.
  items_.insert(items_.begin(), std::move(item));
  if (items_.size() > kHistoryLimit) items_.resize(kHistoryLimit);

  // What stays is the longest run of newest pictures that fits: the total
  // is not reduced by a drop, so every older picture goes too.
  int64_t total = 0;
  for (auto& it : items_) {
    auto kept = images_.find(it.ID);
    if (kept == images_.end()) continue;
    total += static_cast<int64_t>(kept->second.size());
    // Example: kept pictures of 60, 50 and 10 MiB from newest give totals 60, 110 and 120, so the
    // 50 and the 10 MiB pictures both lose their bytes.
    if (total > kKeptPictureBytes) {
      images_.erase(kept);
      it.Note = std::string(kDroppedPictureNote);
    }
  }
  // Releases bytes whose entry fell off the 50-entry list, by a linear scan of the list for each
  // kept picture.
  std::erase_if(images_, [&](const auto& kv) {
    for (const auto& it : items_)
      if (it.ID == kv.first) return false;
    return true;
  });
}

void History::keepPicture(const std::string& id, Bytes bytes) { images_[id] = std::move(bytes); }

const Bytes* History::picture(std::string_view id) const {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : &it->second;
}

std::optional<KeptPicture> History::pictureByHash(std::string_view hash) const {
  for (const auto& it : items_) {
    // Scans from the front, so it returns the newest entry with this hash that still has bytes; an
    // older duplicate is used when the newer one's bytes were dropped.
    if (it.hash != hash) continue;
    if (auto kept = images_.find(it.ID); kept != images_.end())
      return KeptPicture{kept->second, it.mime.empty() ? "image/png" : it.mime};
  }
  return std::nullopt;
}

void History::clear() {
  items_.clear();
  images_.clear();
}

void imageItem(HistoryItem& item, int64_t width, int64_t height, int64_t size, const Bytes& thumbnail) {
  item.Kind = "image";
  item.Width = width;
  item.Height = height;
  item.Size = size;
  if (!thumbnail.empty()) item.Thumb = "data:image/jpeg;base64," + base64Encode(thumbnail);
}

std::string newID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t v = static_cast<uint64_t>(ns);
  std::string out;
  // Each step prepends the next base-36 digit, so the most significant digit ends up first; for
  // example 72 gives 72 % 36 = 0, then 2, giving "20".
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

}  // namespace tandemly
