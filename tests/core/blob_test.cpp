// Blobs served, relayed and fetched between real engines on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "transfer_support.h"

namespace tandemly::testing {
namespace {

constexpr int64_t MiB = 1 << 20;

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = startMesh("aaaaaaaaaaaaaaaa", "owner");
    fetcher = startMesh("bbbbbbbbbbbbbbbb", "fetcher");
    ASSERT_TRUE(owner.engine && fetcher.engine);
    owner.node().SetBlobSource(blobs.source());
  }

  // The fetcher dials the owner, so that it knows the owner's address.
  void connect() { link = dialPeer(pool, fetcher, owner); }

  std::filesystem::path addBlob(const std::string& id, int64_t size, uint8_t seed = 7) {
    auto p = dir / ("blob-" + id);
    writeBytes(p, patternBytes(size_t(size), seed));
    blobs.add(id, p);
    return p;
  }

  Reply get(const MeshEngine& at, const std::string& target, http::verb method = http::verb::get) {
    return pool.run(httpsCall(at.port(), method, target));
  }

  const Cipher& cipher() { return *cipherFor(kMeshGroup); }

  TempDir dir;
  ScopedEnv home{"TANDEMLY_HOME", dir.path().c_str()};
  IoPool pool;
  BlobTable blobs;
  MeshEngine owner, fetcher;
  std::future<DialResult> link;
};

TEST_F(BlobTest, ServesSealedChunksFromTheRequestedIndex) {
  const std::string id = blobID(1);
  auto file = addBlob(id, 3 * MiB);
  Bytes plain = readBytes(file);

  struct Case {
    std::string query;
    int64_t from;       // first chunk expected
    size_t bodyLength;  // sealed bytes expected
  } cases[] = {
      {"", 0, 3 * size_t(kSealedChunk)},
      {"?from=1", 1, 2 * size_t(kSealedChunk)},
      {"?from=2&owner=", 2, size_t(kSealedChunk)},  // empty owner: served here
      {"?from=2&owner=aaaaaaaaaaaaaaaa", 2, size_t(kSealedChunk)},  // own id: served here
      {"?from=99", 99, 0},                         // past the end: empty, no error
      {"?from=-3", 0, 3 * size_t(kSealedChunk)},   // negative means 0
      {"?from=x1", 0, 3 * size_t(kSealedChunk)},   // unreadable means 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query " + c.query);
    auto r = get(owner, "/blob/" + id + c.query);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-blob-size"), "3145728");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "X-Blob-Size");
    ASSERT_EQ(r.body.size(), c.bodyLength);
    auto got = openBody(cipher(), id, r.body, c.from);
    ASSERT_TRUE(got) << got.error().text();
    size_t skip = std::min(plain.size(), size_t(c.from * MiB));
    EXPECT_TRUE(std::equal(got->begin(), got->end(), plain.begin() + long(skip), plain.end()));
  }
}

TEST_F(BlobTest, ChunkBoundaries) {
  struct Case {
    int64_t size;
    std::vector<size_t> sealed;  // lengths of the sealed chunks
  } cases[] = {
      {MiB, {size_t(kSealedChunk)}},           // exactly one chunk
      {MiB + 1, {size_t(kSealedChunk), 29}},   // one byte into the second
      {0, {}},                                 // an empty file: no chunk at all
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string id = blobID(int(10 + i));
    addBlob(id, c.size, uint8_t(i));
    auto r = get(owner, "/blob/" + id);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-blob-size"), std::to_string(c.size));
    size_t total = 0;
    for (auto n : c.sealed) total += n;
    ASSERT_EQ(r.body.size(), total);
    size_t at = 0;
    for (size_t k = 0; k < c.sealed.size(); k++) {
      auto plain = cipher().OpenChunk(id, int64_t(k), asBytes(std::string_view(r.body).substr(at, c.sealed[k])));
      ASSERT_TRUE(plain) << "chunk " << k << ": " << plain.error().text();
      at += c.sealed[k];
    }
  }
}

TEST_F(BlobTest, ErrorAnswers) {
  const std::string id = blobID(2);
  addBlob(id, 1000);
  blobs.add(blobID(3), dir / "gone");  // known, but the file is missing
  blobs.add(blobID(4), dir.path());    // known, but a folder
  struct Case {
    std::string target;
    http::verb method;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/blob/0123456789ABCDEF0123456789abcdef", http::verb::get, 400, "bad id\n"},  // capitals
      {"/blob/" + id.substr(1), http::verb::get, 400, "bad id\n"},                  // 31 characters
      {"/blob/" + id + "0", http::verb::get, 400, "bad id\n"},                      // 33 characters
      {"/blob/" + id + "/x", http::verb::get, 400, "bad id\n"},
      {"/blob/", http::verb::get, 400, "bad id\n"},
      {"/blob/" + blobID(5), http::verb::get, 404, "not kept\n"},  // unknown id
      {"/blob/" + blobID(3), http::verb::get, 404, "not kept\n"},
      {"/blob/" + blobID(4), http::verb::get, 404, "not kept\n"},
      {"/blob/" + id + "?from=9223372036854775807", http::verb::get, 400, "bad offset\n"},
      {"/blob/" + id + "?owner=cccccccccccccccc", http::verb::get, 404, "owner offline\n"},
      {"/blob/" + id, http::verb::post, 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto r = get(owner, c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "X-Blob-Size");
  }

  auto pre = get(owner, "/blob/anything", http::verb::options);
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "PUT, POST");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "Content-Type");
  EXPECT_EQ(pre.header("access-control-max-age"), "600");

  owner.node().SetBlobSource(nullptr);
  EXPECT_EQ(get(owner, "/blob/" + id).body, "not kept\n");
}

TEST_F(BlobTest, FetchesWholeBlobWithProgress) {
  connect();
  const std::string id = blobID(6);
  auto file = addBlob(id, 2 * MiB + 5);
  auto dest = dir / "fetched.bin";
  std::vector<int64_t> progress;
  auto st = fetcher.engine->FetchBlob({}, owner.id, id, 2 * MiB + 5,
                                      [&](int64_t n) { progress.push_back(n); }, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readBytes(dest), readBytes(file));
  EXPECT_FALSE(std::filesystem::exists(dest.string() + ".part"));
  EXPECT_EQ(progress, (std::vector<int64_t>{MiB, 2 * MiB, 2 * MiB + 5}));
}

TEST_F(BlobTest, ResumesFromTheLastWholeChunk) {
  connect();
  const std::string id = blobID(7);
  auto file = addBlob(id, 5 * MiB);
  auto dest = dir / "resumed.bin";
  // 2.5 MiB of a part whose bytes differ from the blob: kept chunks are
  // not fetched again, so the first 2 MiB stay as they are.
  Bytes stale = patternBytes(size_t(5 * MiB / 2), 99);
  writeBytes(dest.string() + ".part", stale);
  std::vector<int64_t> progress;
  auto st = fetcher.engine->FetchBlob({}, owner.id, id, 5 * MiB, [&](int64_t n) { progress.push_back(n); }, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(progress, (std::vector<int64_t>{3 * MiB, 4 * MiB, 5 * MiB}));  // asked from chunk 2
  Bytes got = readBytes(dest), want = readBytes(file);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2 * MiB, stale.begin()));
  EXPECT_TRUE(std::equal(got.begin() + 2 * MiB, got.end(), want.begin() + 2 * MiB));
}

TEST_F(BlobTest, CompletePartIsRenamedWithoutRequest) {
  const std::string id = blobID(8);
  auto dest = dir / "complete.bin";
  Bytes whole = patternBytes(size_t(MiB + 10), 3);
  writeBytes(dest.string() + ".part", whole);

  // The owner is looked up first: not connected, nothing happens.
  auto st = fetcher.engine->FetchBlob({}, owner.id, id, MiB + 10, nullptr, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "устройство с файлом не в сети");
  EXPECT_TRUE(std::filesystem::exists(dest.string() + ".part"));

  connect();
  int progressCalls = 0;
  st = fetcher.engine->FetchBlob({}, owner.id, id, MiB + 10, [&](int64_t) { progressCalls++; }, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readBytes(dest), whole);
  EXPECT_EQ(blobs.lookups->load(), 0);  // the owner was never asked
  EXPECT_EQ(progressCalls, 0);
}

TEST_F(BlobTest, FetchFailuresKeepThePart) {
  connect();
  const std::string id = blobID(9);
  addBlob(id, 2 * MiB);
  auto dest = dir / "failing.bin";

  // Not kept by the owner.
  auto st = fetcher.engine->FetchBlob({}, owner.id, blobID(10), MiB, nullptr, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "файла уже нет на устройстве (404 Not Found)");
  EXPECT_TRUE(std::filesystem::exists(dest.string() + ".part"));

  // The offer said more than the owner has: the body ends early, and the
  // two chunks that did arrive stay.
  st = fetcher.engine->FetchBlob({}, owner.id, id, 3 * MiB, nullptr, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "связь оборвалась: unexpected EOF");
  EXPECT_EQ(std::filesystem::file_size(dest.string() + ".part"), uintmax_t(2 * MiB));
  EXPECT_FALSE(std::filesystem::exists(dest));

  // Another size changes where the last chunk ends: it does not open.
  std::filesystem::remove(dest.string() + ".part");
  st = fetcher.engine->FetchBlob({}, owner.id, id, 2 * MiB - 1, nullptr, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "chunk does not decrypt");
  EXPECT_EQ(std::filesystem::file_size(dest.string() + ".part"), uintmax_t(MiB));

  // Ids from an offer go into a URL: only well-formed ones are asked for.
  st = fetcher.engine->FetchBlob({}, owner.id, "../tandemly.cer", MiB, nullptr, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "bad blob id");
}

TEST_F(BlobTest, CancelledFetchStopsAndResumesLater) {
  connect();
  const std::string id = blobID(11);
  auto file = addBlob(id, 8 * MiB);
  auto dest = dir / "cancelled.bin";
  std::stop_source stop;
  auto st = fetcher.engine->FetchBlob(stop.get_token(), owner.id, id, 8 * MiB,
                                      [&](int64_t n) {
                                        if (n >= 2 * MiB) stop.request_stop();
                                      },
                                      dest);
  ASSERT_FALSE(st);
  auto kept = std::filesystem::file_size(dest.string() + ".part");
  EXPECT_GE(kept, uintmax_t(2 * MiB));
  EXPECT_LT(kept, uintmax_t(8 * MiB));

  st = fetcher.engine->FetchBlob({}, owner.id, id, 8 * MiB, nullptr, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readBytes(dest), readBytes(file));
}

// Scoped limit on the size of files this process writes; writing past it
// fails with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, old_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = nullptr;
  bool ok_ = false;
};

// The disk fails while chunks are still arriving: the fetch ends with the
// write error (the exchange is stopped, not left running), and a later one
// resumes from the whole chunks on disk.
TEST_F(BlobTest, FailingDiskEndsTheFetchAndALaterOneResumes) {
  connect();
  const std::string id = blobID(12);
  auto file = addBlob(id, 6 * MiB);
  auto dest = dir / "full-disk.bin";
  {
    FileSizeLimit limit(uint64_t(5 * MiB / 2));
    ASSERT_TRUE(limit.ok());
    std::vector<int64_t> progress;
    auto st = fetcher.engine->FetchBlob({}, owner.id, id, 6 * MiB, [&](int64_t n) { progress.push_back(n); }, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("write part", 0), 0u) << st.error().text();
    EXPECT_EQ(progress, (std::vector<int64_t>{MiB, 2 * MiB}));
  }
  EXPECT_FALSE(std::filesystem::exists(dest));
  std::vector<int64_t> progress;
  auto st = fetcher.engine->FetchBlob({}, owner.id, id, 6 * MiB, [&](int64_t n) { progress.push_back(n); }, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(progress.front(), 3 * MiB);  // chunks 0 and 1 were kept
  EXPECT_EQ(readBytes(dest), readBytes(file));
}

TEST_F(BlobTest, OwnerKilledMidTransferThenResumed) {
  connect();
  const std::string id = blobID(12);
  auto file = addBlob(id, 12 * MiB);
  auto dest = dir / "interrupted.bin";

  // After two chunks the fetcher waits until the owner is gone.
  std::promise<void> twoChunks, ownerGone;
  auto gone = ownerGone.get_future().share();
  bool signalled = false;
  std::thread killer([&, reached = twoChunks.get_future()]() mutable {
    reached.wait();
    owner.engine->Stop();
    ownerGone.set_value();
  });
  auto st = fetcher.engine->FetchBlob({}, owner.id, id, 12 * MiB,
                                      [&](int64_t n) {
                                        if (n >= 2 * MiB && !signalled) {
                                          signalled = true;
                                          twoChunks.set_value();
                                          gone.wait();
                                        }
                                      },
                                      dest);
  killer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("связь оборвалась: ")) << st.error().text();
  auto kept = std::filesystem::file_size(dest.string() + ".part");
  EXPECT_EQ(kept % MiB, 0u);
  EXPECT_LT(kept, uintmax_t(12 * MiB));

  // The owner comes back (same device, same files) and the fetch resumes.
  ASSERT_TRUE(eventually([&] { return !fetcher.node().IsConnected(owner.id); }));
  link = {};
  owner = startMesh("aaaaaaaaaaaaaaaa", "owner");
  owner.node().SetBlobSource(blobs.source());
  connect();
  std::vector<int64_t> progress;
  st = fetcher.engine->FetchBlob({}, owner.id, id, 12 * MiB, [&](int64_t n) { progress.push_back(n); }, dest);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), int64_t(kept) + MiB);
  EXPECT_EQ(readBytes(dest), readBytes(file));
}

// A phone asks the computer it is connected to for a blob of another.
TEST_F(BlobTest, RelaysForAnotherOwner) {
  connect();
  const std::string id = blobID(13);
  auto file = addBlob(id, 2 * MiB + 100);
  auto r = get(fetcher, "/blob/" + id + "?from=1&owner=" + owner.id);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("x-blob-size"), std::to_string(2 * MiB + 100));
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  auto got = openBody(cipher(), id, r.body, 1);
  ASSERT_TRUE(got) << got.error().text();
  Bytes want = readBytes(file);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin() + MiB, want.end()));

  auto missing = get(fetcher, "/blob/" + blobID(14) + "?owner=" + owner.id);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "not kept\n");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");
}

// Reads the response header of a large blob, then stops reading (or goes away).
net::awaitable<void> stalledReader(int port, std::string target, std::shared_ptr<std::promise<void>> headerSeen,
                                   std::shared_future<void> release) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, net::use_awaitable);
  SslPtr ssl(SSL_new(clientTls()));
  SSL_set_connect_state(ssl.get());
  TlsSocket tls(std::move(s), std::move(ssl));
  co_await tls.async_handshake(net::use_awaitable);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  co_await http::async_write(tls, req, net::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  co_await http::async_read_header(tls, buf, p, net::use_awaitable);
  headerSeen->set_value();
  while (release.wait_for(0s) != std::future_status::ready) {
    net::steady_timer t(ex, 20ms);
    co_await t.async_wait(net::use_awaitable);
  }
  tls.close();
}

// Connections established to port, seen from either end (Linux).
int tcpConnectionsTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "01" && (local.ends_with(hex) || remote.ends_with(hex))) n++;
  }
  return n;
}

TEST_F(BlobTest, StalledReaderHoldsNoMoreMemoryAndLeavingEndsTheRelay) {
  connect();
  const std::string id = blobID(15);
  auto file = dir / "sparse.bin";
  { std::ofstream(file, std::ios::binary); }
  std::filesystem::resize_file(file, uintmax_t(1) << 30);  // 1 GiB, read as zeros
  blobs.add(id, file);
  int before = tcpConnectionsTo(owner.port());

  auto headerSeen = std::make_shared<std::promise<void>>();
  auto seen = headerSeen->get_future();
  std::promise<void> release;
  auto done = pool.start(stalledReader(fetcher.port(), "/blob/" + id + "?owner=" + owner.id, headerSeen,
                                       release.get_future().share()));
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  // Owner and relay fill the socket buffers, then wait; they do not read
  // ahead into memory.
  std::this_thread::sleep_for(500ms);
  int64_t rss = residentBytes();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(residentBytes() - rss, 4 * MiB);
  EXPECT_GT(tcpConnectionsTo(owner.port()), before);  // the relay's request to the owner

  release.set_value();
  done.get();
  // The phone went away: the relay drops its request to the owner.
  EXPECT_TRUE(eventually([&] { return tcpConnectionsTo(owner.port()) == before; }, 10s));
}

}  // namespace
}  // namespace tandemly::testing
