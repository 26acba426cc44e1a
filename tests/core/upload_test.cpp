// Uploads from phones: sealed chunks PUT in order, then the finishing POST.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "transfer_support.h"

namespace tandemly::testing {
namespace {

// 1 << 20 = 1,048,576 bytes.
constexpr int64_t MiB = 1 << 20;
// 32 lowercase hex digits; BadPathsAndMethods shows that capitals or a shorter id are refused.
const std::string kID = "00112233445566778899aabbccddeeff";

// A steady clock the test moves by hand.
struct StepClock {
  // Starts at 1,000,000 ms. The count is shared through a pointer, so the function handed to the
  // engine sees every advance.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'000'000);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

class UploadTest : public ::testing::Test {
 protected:
  // Caps uploads at 3 MiB. The handler runs under mu, copies the upload and reads its file before
  // deleting it; the tests lock mu before reading received or contents.
  void SetUp() override {
    EngineOptions o;
    o.transfer.uploadDir = dir / "uploads";
    o.transfer.now = clock.fn();
    o.transfer.maxUpload = 3 * MiB;
    computer = startMesh("aaaaaaaaaaaaaaaa", "computer", o);
    ASSERT_TRUE(computer.engine);
    computer.engine->SetUploadHandler([this](Upload u) {
      std::lock_guard lock(mu);
      received.push_back(u);
      contents.push_back(readBytes(u.Path));
      std::filesystem::remove(u.Path);
    });
  }

  Reply call(http::verb method, const std::string& target, std::string body = {}) {
    return pool.run(httpsCall(computer.port(), method, target, std::move(body)));
  }
  // SealChunk binds the chunk to the id and the index; the default key is the group the computer
  // was started with.
  std::string sealed(const std::string& id, int64_t index, const Bytes& plain, const std::string& key = kMeshGroup) {
    return std::string(asText(*cipherFor(key)->SealChunk(id, index, plain)));
  }
  Reply put(const std::string& id, int64_t index, const Bytes& plain, const std::string& key = kMeshGroup) {
    return call(http::verb::put, "/upload/" + id + "/" + std::to_string(index), sealed(id, index, plain, key));
  }
  // Where a partial upload for id is kept until it is finished or dropped.
  std::filesystem::path temp(const std::string& id) { return dir / "uploads" / id; }

  TempDir dir;
  // Points TANDEMLY_HOME at the temporary folder for the life of the fixture.
  ScopedEnv home{"TANDEMLY_HOME", dir.path().c_str()};
  StepClock clock;
  IoPool pool;
  MeshEngine computer;
  std::mutex mu;
  std::vector<Upload> received;
  std::vector<Bytes> contents;
};

TEST_F(UploadTest, ChunksInOrderThenFinish) {
  // a is exactly 1 MiB and b is 1000 bytes, so the finished file is 1,049,576 bytes.
  Bytes a = patternBytes(size_t(MiB), 1), b = patternBytes(1000, 2);

  // Out of order, in order, then the same chunk again.
  struct Step {
    int64_t index;
    const Bytes* plain;
    unsigned status;
    std::string body;
  } steps[] = {
      {1, &b, 409, "{\"next\":0}\n"},
      {0, &a, 200, "{\"next\":1}\n"},
      {0, &a, 409, "{\"next\":1}\n"},
  };
  // Any wrong index gets 409 with the next expected index: chunk 1 while 0 is expected gives next
  // 0, and chunk 0 again after it was accepted gives next 1.
  for (const auto& s : steps) {
    SCOPED_TRACE("chunk " + std::to_string(s.index));
    auto r = put(kID, s.index, *s.plain);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }

  // Sealed under another group key: refused, and chunk 1 is still expected.
  auto foreign = put(kID, 1, b, "another group");
  // A chunk that fails to open gets 403 and does not move the expected index, so chunk 1 still
  // gives next 2.
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, "chunk does not decrypt\n");
  EXPECT_EQ(put(kID, 1, b).body, "{\"next\":2}\n");
  // The partial file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(temp(kID)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A size that is not what was stored: refused, the chunks stay.
  const std::string done = "/upload/" + kID + "/done?";
  const std::string meta = "&name=Photo%20%D0%BB%D0%B5%D1%82%D0%BE+1.jpg&mime=image%2Fjpeg&from=cccccccccccccccc"
                           "&fromName=Phone&platform=ios";
  // A wrong size, an empty one and a non-number all get the same 409 "incomplete", and the partial
  // file is kept.
  for (std::string size : {"size=5", "size=", "size=abc"}) {
    auto r = call(http::verb::post, done + size + meta);
    EXPECT_EQ(r.status, 409u) << size;
    EXPECT_EQ(r.body, "incomplete\n");
  }
  EXPECT_TRUE(std::filesystem::exists(temp(kID)));

  // MiB + 1000 = 1,049,576 matches the stored length, so the upload is handed over.
  auto fin = call(http::verb::post, done + "size=" + std::to_string(MiB + 1000) + meta);
  EXPECT_EQ(fin.status, 204u);
  EXPECT_EQ(fin.header("access-control-allow-origin"), "*");
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 1u);
  const Upload& u = received[0];
  // Query values are percent-decoded as UTF-8, and "+" becomes a space.
  EXPECT_EQ(u.Name, "Photo лето 1.jpg");
  EXPECT_EQ(u.Mime, "image/jpeg");
  EXPECT_EQ(u.Size, MiB + 1000);
  EXPECT_EQ(u.From, "cccccccccccccccc");
  EXPECT_EQ(u.FromName, "Phone");
  EXPECT_EQ(u.Platform, "ios");
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(contents[0], whole);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(whole.data(), whole.size(), digest);
  // The hash is the SHA-256 of the whole plaintext, in lowercase hex.
  EXPECT_EQ(u.Hash, hexEncode(digest));

  // Finished uploads are forgotten: the same id starts over.
  EXPECT_EQ(put(kID, 2, b).body, "{\"next\":0}\n");
}

TEST_F(UploadTest, ChunkAndSizeLimits) {
  // One byte over the largest sealed chunk, whatever it holds.
  auto big = call(http::verb::put, "/upload/" + kID + "/0", std::string(size_t(kSealedChunk) + 1, 'x'));
  EXPECT_EQ(big.status, 400u);
  EXPECT_EQ(big.body, "bad chunk\n");

  // The limit (3 MiB here, 2 GiB in the program) is reached exactly, then passed by one byte.
  Bytes full = patternBytes(size_t(MiB), 5);
  // Three 1 MiB chunks reach 3 MiB exactly; the fourth, one-byte chunk is refused with 413, and
  // the finish with size 3 MiB still succeeds, so the refused byte was not stored.
  for (int i = 0; i < 3; i++) ASSERT_EQ(put(kID, i, full).status, 200u) << i;
  auto over = put(kID, 3, Bytes(1, 0));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "too large\n");
  auto fin = call(http::verb::post, "/upload/" + kID + "/done?size=" + std::to_string(3 * MiB));
  EXPECT_EQ(fin.status, 204u);
}

TEST_F(UploadTest, BadPathsAndMethods) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/upload/" + kID + "/0", 400, "bad request\n"},
      {http::verb::put, "/upload/" + kID + "/done", 400, "bad request\n"},
      {http::verb::post, "/upload/" + kID + "/0", 400, "bad request\n"},
      {http::verb::put, "/upload/" + kID + "/-1", 400, "bad request\n"},
      {http::verb::put, "/upload/" + kID + "/+1", 400, "bad request\n"},
      {http::verb::put, "/upload/" + kID + "/", 400, "bad request\n"},
      {http::verb::put, "/upload/" + kID, 400, "bad path\n"},
      {http::verb::put, "/upload/" + kID + "/0/1", 400, "bad path\n"},
      {http::verb::put, "/upload/00112233445566778899AABBCCDDEEFF/0", 400, "bad path\n"},  // capitals
      {http::verb::put, "/upload/0011/0", 400, "bad path\n"},
      {http::verb::put, "/upload/", 400, "bad path\n"},
  };
  // Every case sends "x". A chunk must be a PUT and done a POST, and an index with a sign or an
  // empty index is a bad request. The id must be 32 lowercase hex digits followed by exactly one
  // more segment, or it is a bad path. Even refusals carry the open CORS header.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto r = call(c.method, c.target, "x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
  // A preflight to any upload path gets 204 with the allowed methods and headers and a 600-second
  // max age.
  auto pre = call(http::verb::options, "/upload/whatever");
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.header("access-control-allow-methods"), "PUT, POST");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "Content-Type");
  EXPECT_EQ(pre.header("access-control-max-age"), "600");
}

TEST_F(UploadTest, AbandonedUploadExpiresAtAnyLaterRequest) {
  const std::string other = "ffeeddccbbaa99887766554433221100";
  ASSERT_EQ(put(kID, 0, Bytes(10, 1)).status, 200u);
  ASSERT_TRUE(std::filesystem::exists(temp(kID)));

  clock.advance(std::chrono::minutes(59));
  ASSERT_EQ(put(other, 0, Bytes(10, 2)).status, 200u);
  EXPECT_TRUE(std::filesystem::exists(temp(kID)));  // younger than an hour

  // Now 120 minutes after kID's chunk and 61 after other's. The preflight removes nothing, but the
  // next PUT finds both expired: other is asked for from index 0 again and kID's file is gone.
  clock.advance(std::chrono::minutes(61));
  ASSERT_EQ(call(http::verb::options, "/upload/" + other + "/0").status, 204u);  // a preflight is no upload request
  EXPECT_TRUE(std::filesystem::exists(temp(kID)));
  ASSERT_EQ(put(other, 1, Bytes(10, 3)).status, 409u);  // other expired too, but is asked for again
  EXPECT_FALSE(std::filesystem::exists(temp(kID)));
  EXPECT_EQ(put(kID, 1, Bytes(10, 1)).body, "{\"next\":0}\n");
}

TEST_F(UploadTest, FinishWithoutHandlerDropsTheFile) {
  // With no handler, finishing answers 500 and the completed file is deleted rather than left
  // behind.
  computer.engine->SetUploadHandler(nullptr);
  ASSERT_EQ(put(kID, 0, Bytes(10, 1)).status, 200u);
  auto r = call(http::verb::post, "/upload/" + kID + "/done?size=10");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "cannot take it\n");
  EXPECT_FALSE(std::filesystem::exists(temp(kID)));
}

}  // namespace
}  // namespace tandemly::testing

namespace tandemly::testing {
namespace {

// The upload folder has a fixed name in the shared temporary folder: one
// that is a link somewhere else is not used.
TEST(UploadFolderTest, LinkedFolderIsRefused) {
  TempDir dir;
  ScopedEnv home{"TANDEMLY_HOME", dir.path().c_str()};
  std::filesystem::create_directories(dir / "elsewhere");
  // The uploads path is a symlink; the PUT gets 500 "no space" and nothing is written into the
  // target folder.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "uploads");
  EngineOptions o;
  o.transfer.uploadDir = dir / "uploads";
  auto computer = startMesh("aaaaaaaaaaaaaaaa", "computer", o);
  IoPool pool;
  auto body = std::string(asText(*cipherFor(kMeshGroup)->SealChunk(kID, 0, Bytes(10, 1))));
  auto r = pool.run(httpsCall(computer.port(), http::verb::put, "/upload/" + kID + "/0", body));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "no space\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace tandemly::testing
