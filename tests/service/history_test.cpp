/*
 * Tests `History`, which keeps the newest fifty entries with the newest first, together with the
 * picture bytes held for picture entries. Pictures are stored with `keepPicture` before their
 * entry is pushed. Each push drops stored pictures beyond the size budget, and the note on a
 * dropped picture's entry explains that it is gone. Pictures can be looked up by entry ID or by
 * content hash. Further tests cover the JSON form of entries and the shape and order of IDs from
 * `newID`.
 */
#include "service/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandemly {
namespace {

constexpr int64_t MiB = 1024 * 1024;

HistoryItem textItem(std::string id) {
  HistoryItem it;
  it.ID = std::move(id);
  it.Text = "t";
  return it;
}

// Pushes a picture entry holding size bytes.
void pushPicture(History& h, const std::string& id, int64_t size, std::string hash = {}) {
  HistoryItem it;
  it.ID = id;
  it.hash = hash;
  // Makes the entry a 10x10 picture entry of the given size with an empty thumbnail. The bytes are
  // stored under the ID first, so `push` finds them.
  imageItem(it, 10, 10, size, {});
  h.keepPicture(id, Bytes(static_cast<size_t>(size), 1));
  h.push(std::move(it));
}

TEST(History, KeepsTheNewestFifty) {
  History h;
  // 51 pushes drop "0", the oldest, leaving "50" at the front and "1" at the back.
  for (int i = 0; i < 51; ++i) h.push(textItem(std::to_string(i)));
  ASSERT_EQ(h.items().size(), 50u);
  EXPECT_EQ(h.items().front().ID, "50");
  EXPECT_EQ(h.items().back().ID, "1");
}

TEST(History, PictureBudgetKeepsTheLongestRunOfNewestPictures) {
  History h;
  // Oldest first: 10, 50, 60 MiB; newest first that is 60, 50, 10.
  pushPicture(h, "ten", 10 * MiB);
  pushPicture(h, "fifty", 50 * MiB);
  pushPicture(h, "sixty", 60 * MiB);
  EXPECT_NE(h.picture("sixty"), nullptr);
  EXPECT_EQ(h.picture("fifty"), nullptr);
  EXPECT_EQ(h.picture("ten"), nullptr);  // fits alone, but older than a dropped one
  EXPECT_EQ(h.find("fifty")->Note, "Картинка больше не хранится — скопируйте её заново");
  EXPECT_EQ(h.find("ten")->Note, kDroppedPictureNote);
  EXPECT_EQ(h.find("sixty")->Note, "");
}

TEST(History, ExactlyTheBudgetStaysKept) {
  History h;
  // 40 + 60 = 100 MiB is kept, so the budget is at least 100 MiB. The test above shows it is below
  // 110 MiB.
  pushPicture(h, "a", 40 * MiB);
  pushPicture(h, "b", 60 * MiB);
  EXPECT_NE(h.picture("a"), nullptr);
  EXPECT_NE(h.picture("b"), nullptr);
}

TEST(History, PicturesOfEntriesPushedOutAreReleased) {
  History h;
  pushPicture(h, "pic", 100, "abc");
  // Fifty newer entries push the picture entry out, which releases its bytes and its hash lookup
  // together.
  for (int i = 0; i < 50; ++i) h.push(textItem(std::to_string(i)));
  EXPECT_EQ(h.picture("pic"), nullptr);
  EXPECT_FALSE(h.pictureByHash("abc"));
}

TEST(History, PictureByHashFindsTheNewestKeptOne) {
  History h;
  pushPicture(h, "old", 3, "same");
  // Both entries share one hash, and the lookup returns the newer entry's 5 bytes.
  pushPicture(h, "new", 5, "same");
  h.find("new")->mime = "image/jpeg";
  auto found = h.pictureByHash("same");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes.size(), 5u);
  EXPECT_EQ(found->mime, "image/jpeg");
  h.find("new")->mime.clear();
  // With no MIME type on the entry, the lookup reports image/png.
  EXPECT_EQ(h.pictureByHash("same")->mime, "image/png");
  EXPECT_FALSE(h.pictureByHash("other"));
}

TEST(History, JsonKeysOrderAndOmission) {
  HistoryItem it;
  it.ID = "x";
  it.Text = "hi";
  it.From = "ПК";
  it.Platform = "linux";
  it.Local = true;
  it.Time = 5;
  it.hash = "internal";
  // `hash` is kept out of the JSON. Keys follow a fixed order, and picture fields appear only once
  // `imageItem` has been applied.
  EXPECT_EQ(dumpCompact(toJson(it)),
            R"({"id":"x","text":"hi","from":"ПК","platform":"linux","local":true,"time":5})");
  imageItem(it, 480, 96, 1000, Bytes{0xFF, 0xD8});
  it.Note = "n";
  EXPECT_EQ(dumpCompact(toJson(it)),
            R"({"id":"x","text":"hi","from":"ПК","platform":"linux","local":true,"time":5,"kind":"image",)"
            R"("width":480,"height":96,"size":1000,"thumb":"data:image/jpeg;base64,/9g=","note":"n"})");
  EXPECT_EQ(dumpCompact(toJson(std::vector<HistoryItem>{})), "[]");
}

TEST(History, NewIdsAreBase36NanosecondsAndIncrease) {
  auto a = newID();
  // 12 or 13 lowercase base-36 characters.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-z]{12,13}"));
  std::string b;
  // Calls again until the value changes, so two calls in the same clock tick can't make the test
  // flaky.
  do b = newID();
  while (b == a);
  // A longer base-36 string is a larger number. At equal length, string order matches numeric
  // order.
  EXPECT_TRUE(b.size() > a.size() || b > a);
}

}  // namespace
}  // namespace tandemly
