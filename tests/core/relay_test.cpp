// Relaying between real engines on loopback, with test phones: flooding
// with the duplicate filter, pictures in full and as thumbnails, picture
// requests, offer memory, removals and a stalled connection.
#include <gtest/gtest.h>

#include "mesh_support.h"

namespace tandemly {
namespace {

using namespace tandemly::testing;

constexpr const char* kA = "00000000000000a1";
constexpr const char* kB = "00000000000000b2";
constexpr const char* kC = "00000000000000c3";
constexpr const char* kPhone1 = "00000000000000f1";
constexpr const char* kPhone2 = "00000000000000f2";

bool isClip(const TestPhone::Frame& f) { return f.m.Type == "clip"; }

class RelayTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"TANDEMLY_HOME", home.path().c_str()};
  IoPool pool{3};
  std::vector<std::future<DialResult>> dials;

  void link(const MeshEngine& from, const MeshEngine& to) { dials.push_back(dialPeer(pool, from, to)); }

  std::unique_ptr<TestPhone> phoneOn(const MeshEngine& e, const std::string& id, const std::string& name) {
    auto p = std::make_unique<TestPhone>(pool, cipherFor(kMeshGroup), id, name);
    p->Connect(e.port());
    EXPECT_TRUE(eventually([&] { return e.node().IsConnected(id); }));
    return p;
  }
};

TEST_F(RelayTest, TriangleDeliversOnceAndDropsEchoes) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  auto c = startMesh(kC, "charlie");
  link(a, b);
  link(b, c);
  link(c, a);
  auto phone = phoneOn(c, kPhone1, "phone");

  Message sent = a.node().Broadcast("from alpha");
  ASSERT_TRUE(b.inbox->waitCount(1));
  ASSERT_TRUE(c.inbox->waitCount(1));
  ASSERT_TRUE(phone->WaitFor(isClip).has_value());
  // Every copy has had time to go round the triangle and come back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.inbox->count(sent.ID), 1u);
  EXPECT_EQ(c.inbox->count(sent.ID), 1u);
  EXPECT_TRUE(a.inbox->all().empty());  // the sender drops its own clip
  EXPECT_EQ(phone->Count(isClip), 1);
  // Relayed unchanged: the originator's ID, sender, name and time.
  Message got = b.inbox->all().at(0);
  EXPECT_EQ(got.ID, sent.ID);
  EXPECT_EQ(got.From, kA);
  EXPECT_EQ(got.Name, "alpha");
  EXPECT_EQ(got.Time, sent.Time);
  EXPECT_EQ(got.Text, "from alpha");

  // A clip from the phone goes round the same way.
  Message fromPhone = phone->Clip("from the phone");
  ASSERT_TRUE(a.inbox->waitCount(1));
  ASSERT_TRUE(b.inbox->waitCount(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.inbox->count(fromPhone.ID), 1u);
  EXPECT_EQ(b.inbox->count(fromPhone.ID), 1u);
  EXPECT_EQ(c.inbox->count(fromPhone.ID), 1u);
  EXPECT_EQ(phone->Count(isClip), 1);  // not sent back to the phone
}

TEST_F(RelayTest, PhonePictureReachesComputersInFullAndPhonesAsThumbnail) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  link(a, b);
  auto sender = phoneOn(a, kPhone1, "sender");
  auto viewer = phoneOn(b, kPhone2, "viewer");

  Bytes png = patternBytes(3 << 20, 7);
  Bytes thumb = patternBytes(2000, 9);
  Message sent = sender->Picture(png, thumb, 1920, 1080);

  ASSERT_TRUE(b.inbox->waitCount(1));
  Message full = b.inbox->all().at(0);
  EXPECT_EQ(full.Data, png);
  EXPECT_EQ(full.Hash, sent.Hash);
  EXPECT_EQ(full.Mime, "image/png");
  ASSERT_TRUE(a.inbox->waitCount(1));
  EXPECT_EQ(a.inbox->all().at(0).Data, png);

  auto shown = viewer->WaitFor(isClip);
  ASSERT_TRUE(shown.has_value());
  EXPECT_FALSE(shown->binary);
  EXPECT_TRUE(shown->m.Data.empty());
  EXPECT_EQ(shown->m.Kind, "image");
  EXPECT_EQ(shown->m.Thumb, thumb);
  EXPECT_EQ(shown->m.Size, int64_t(png.size()));
  EXPECT_EQ(shown->m.Hash, sent.Hash);
  EXPECT_EQ(shown->m.Width, 1920);
  EXPECT_EQ(shown->m.Height, 1080);
  EXPECT_EQ(shown->m.From, kPhone1);

  // A picture made on a computer: binary with payload to computers, the
  // thumbnail form to every phone.
  Bytes local = patternBytes(100000, 3);
  Message made = b.node().BroadcastImage(local, 10, 20, thumb);
  EXPECT_EQ(made.Size, int64_t(local.size()));
  EXPECT_EQ(made.Hash, TestPhone::sha256Hex(local));
  ASSERT_TRUE(a.inbox->waitCount(2));
  EXPECT_EQ(a.inbox->all().at(1).Data, local);
  auto onSender = sender->WaitFor([&](const TestPhone::Frame& f) { return f.m.ID == made.ID; });
  ASSERT_TRUE(onSender.has_value());
  EXPECT_FALSE(onSender->binary);
  EXPECT_TRUE(onSender->m.Data.empty());
  EXPECT_EQ(onSender->m.Thumb, thumb);
}

TEST_F(RelayTest, GetIsAnsweredWithThePictureOrAnEmptyPayload) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  link(a, b);
  Bytes held = patternBytes(5000, 1);
  const std::string heldHash = TestPhone::sha256Hex(held);
  const std::string slowHash(64, 'e');
  a.node().SetImageSource([=](const std::string& hash) -> std::pair<Bytes, std::string> {
    if (hash == heldHash) return {held, "image/jpeg"};
    if (hash == slowHash) std::this_thread::sleep_for(1500ms);  // the disk is slow today
    return {{}, "image/png"};
  });
  auto phone = phoneOn(a, kPhone1, "phone");

  struct Row {
    std::string hash;
    Bytes data;
    std::string mime;
  } rows[] = {
      {heldHash, held, "image/jpeg"},  // held: the picture and its type
      {std::string(64, '0'), {}, ""},  // no longer held: empty payload, no type
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hash);
    phone->Get(row.hash);
    auto reply = phone->WaitFor([&](const TestPhone::Frame& f) { return f.m.Type == "image" && f.m.Hash == row.hash; });
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->binary);
    EXPECT_EQ(reply->m.Data, row.data);
    EXPECT_EQ(reply->m.Mime, row.mime);
    EXPECT_EQ(reply->m.Size, int64_t(row.data.size()));
    EXPECT_EQ(reply->m.Kind, "image");
    EXPECT_EQ(reply->m.From, kA);
    EXPECT_EQ(reply->m.Platform, "");
    EXPECT_EQ(reply->m.Time, 0);
  }

  // A slow picture does not hold up the phone's next messages.
  phone->Get(slowHash);
  Message clip = phone->Clip("meanwhile");
  ASSERT_TRUE(b.inbox->waitCount(1, 1000ms));
  EXPECT_EQ(b.inbox->all().at(0).ID, clip.ID);
  EXPECT_TRUE(phone->WaitFor([&](const TestPhone::Frame& f) { return f.m.Hash == slowHash; }).has_value());

  // "get" from a computer is not answered.
  auto peer = std::make_unique<TestPhone>(pool, cipherFor(kMeshGroup), "00000000000000d4", "desk", "linux", 40000);
  peer->Connect(a.port());
  peer->Get(heldHash);
  EXPECT_FALSE(peer->WaitForType("image", 500ms).has_value());
}

TEST_F(RelayTest, NewPhoneGetsLatestClipAndRecentOffersInOrder) {
  ManualClock clock;
  EngineOptions opts;
  opts.timings.clock = clock.fn();
  auto a = startMesh(kA, "alpha", opts);

  Message old;
  old.File = "old.txt";
  Message oldOffer = a.node().Offer(old);
  clock.advance(31min);  // the first offer is now too old to replay
  std::vector<std::string> kept;
  for (int i = 0; i < 20; i++) {
    Message o;
    o.File = "file" + std::to_string(i) + ".txt";
    o.Blob = randomHex(16);
    kept.push_back(a.node().Offer(o).ID);
  }
  // The 21st offer pushes the oldest out of memory too.
  Message ownUpload;
  ownUpload.File = "upload.jpg";
  Message forPhone = a.node().OfferFor(ownUpload, "phone one", "ios");
  EXPECT_EQ(forPhone.From, kA);
  EXPECT_EQ(forPhone.Name, "phone one");
  EXPECT_EQ(forPhone.Kind, "file");
  kept.erase(kept.begin());
  Message clip = a.node().Broadcast("latest");

  TestPhone phone(pool, cipherFor(kMeshGroup), kPhone1, "phone one");
  phone.Connect(a.port(), "phone.example:47823");
  ASSERT_TRUE(phone.WaitFor([&](const TestPhone::Frame& f) { return f.m.ID == kept.back(); }).has_value());
  std::this_thread::sleep_for(200ms);
  auto frames = phone.Frames();
  // The list every phone gets, the list with the address this phone used,
  // the latest clip, then the offers oldest first; not the phone's own
  // upload and not the offer over 30 minutes old.
  ASSERT_EQ(frames.size(), 3 + kept.size());
  EXPECT_EQ(frames[0].m.Type, "desktops");
  EXPECT_EQ(frames[1].m.Type, "desktops");
  EXPECT_EQ(frames[1].m.Desktops.at(0).Addrs.at(0), "phone.example:47823");
  EXPECT_EQ(frames[2].m.ID, clip.ID);
  for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(frames[3 + i].m.ID, kept[i]) << i;
  for (const auto& f : frames) EXPECT_NE(f.m.ID, oldOffer.ID);

  // A clip that came from this phone is not played back to it.
  Message mine = phone.Clip("mine");
  ASSERT_TRUE(a.inbox->waitCount(1));
  phone.Close();
  TestPhone again(pool, cipherFor(kMeshGroup), kPhone1, "phone one");
  again.Connect(a.port());
  ASSERT_TRUE(again.WaitFor([&](const TestPhone::Frame& f) { return f.m.ID == kept.back(); }).has_value());
  EXPECT_EQ(again.Count(isClip), 0);
}

TEST_F(RelayTest, ForgetIsRelayedAndReportedUnlessItNamesTheReceiver) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  link(a, b);
  auto phone = phoneOn(b, kPhone1, "phone");
  auto forgotten = std::make_shared<Inbox>();  // the handler's calls, as message texts
  auto record = [in = forgotten->handler()](const std::string& id) {
    Message m;
    m.Text = id;
    in(m);
  };
  a.node().SetForgetHandler(record);
  b.node().SetForgetHandler(record);

  struct Row {
    std::string id;
    bool reported;  // does B's handler hear of it?
  } rows[] = {
      {"00000000000000e5", true},  // another device: B forgets it too
      {kB, false},                 // B itself: relayed to B's phone, not reported
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    a.node().Forget(row.id);
    auto relayed = phone->WaitFor([&](const TestPhone::Frame& f) { return f.m.Type == "forget" && f.m.Text == row.id; });
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->m.From, kA);
  }
  std::this_thread::sleep_for(200ms);
  // Never A's own handler: the caller removed the device already.
  auto calls = forgotten->all();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Text, "00000000000000e5");
}

TEST_F(RelayTest, StalledConnectionIsCutOffWhileOthersReceive) {
  EngineOptions opts;
  opts.timings.imageWrite = 800ms;
  opts.timings.textWrite = 800ms;
  auto a = startMesh(kA, "alpha", opts);
  auto b = startMesh(kB, "bravo");
  link(a, b);
  // A computer that completes the hello and then never reads again.
  TestPhone stalled(pool, cipherFor(kMeshGroup), "00000000000000d4", "stalled", "linux", 40000);
  stalled.Connect(a.port(), "", false);
  ASSERT_TRUE(eventually([&] { return a.node().IsConnected(stalled.id()); }));

  std::vector<std::string> sent;
  for (int i = 0; i < 6; i++) sent.push_back(a.node().BroadcastImage(patternBytes(4 << 20, uint8_t(i)), 1, 1, {}).ID);
  sent.push_back(a.node().Broadcast("after the pictures").ID);
  ASSERT_TRUE(b.inbox->waitCount(sent.size(), 10s));
  auto got = b.inbox->all();
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got[i].ID, sent[i]);
  EXPECT_TRUE(a.logs->waitFor({"msg=\"send failed\"", "peer=stalled"}));
  EXPECT_TRUE(eventually([&] { return !a.node().IsConnected(stalled.id()); }));
  EXPECT_TRUE(a.node().IsConnected(kB));
}

TEST_F(RelayTest, SlowServiceHookDoesNotHoldUpOtherConnections) {
  auto a = startMesh(kA, "alpha");
  auto c = startMesh(kC, "charlie");
  // B serves the network with one thread, and its service takes 2 s over
  // every clip (a clipboard that will not open).
  EngineOptions one;
  one.threads = 1;
  auto b = startMesh(kB, "bravo", one, {}, [](const Message&) { std::this_thread::sleep_for(2s); });
  link(a, b);
  link(c, b);
  a.node().Broadcast("slow for bravo");
  ASSERT_TRUE(c.inbox->waitCount(1));  // relayed before B's hook ran
  auto start = std::chrono::steady_clock::now();
  Message quick = c.node().Broadcast("quick");
  ASSERT_TRUE(a.inbox->waitCount(1, 1500ms));
  EXPECT_EQ(a.inbox->all().at(0).ID, quick.ID);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The hooks still run, one message of a connection after the other.
  ASSERT_TRUE(b.inbox->waitCount(2, 10s));
}

TEST_F(RelayTest, SeenIDsArePrunedOnlyPastAThousandAndTenMinutes) {
  ManualClock clock;
  EngineOptions opts;
  opts.timings.clock = clock.fn();
  auto a = startMesh(kA, "alpha", opts);
  TestPhone phone(pool, cipherFor(kMeshGroup), kPhone1, "phone");
  phone.Connect(a.port());
  ASSERT_TRUE(eventually([&] { return a.node().IsConnected(kPhone1); }));

  size_t delivered = 0;
  auto send = [&](const Message& m) {
    phone.SendText(m);
    // A second copy right behind it must be dropped.
    phone.SendText(m);
  };
  Message old = phone.stamp(Message{}, "clip");
  send(old);
  ASSERT_TRUE(a.inbox->waitCount(1));
  clock.advance(11min);
  Message young = phone.stamp(Message{}, "clip");
  send(young);
  // 998 more: 1000 IDs held, nothing pruned yet; the old one is still a duplicate.
  for (int i = 0; i < 998; i++) send(phone.stamp(Message{}, "clip"));
  delivered = 1000;
  phone.SendText(old);
  ASSERT_TRUE(a.inbox->waitCount(delivered, 20s));
  // The 1001st ID prunes everything older than 10 minutes.
  send(phone.stamp(Message{}, "clip"));
  delivered++;
  phone.SendText(young);  // still remembered
  phone.SendText(old);    // forgotten: accepted again
  delivered++;
  ASSERT_TRUE(a.inbox->waitCount(delivered, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.inbox->all().size(), delivered);
  EXPECT_EQ(a.inbox->count(old.ID), 2u);
  EXPECT_EQ(a.inbox->count(young.ID), 1u);
  EXPECT_EQ(a.inbox->all().back().ID, old.ID);
}

}  // namespace
}  // namespace tandemly
