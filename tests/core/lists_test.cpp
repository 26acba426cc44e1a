// Device lists between real engines on loopback: "desktops" to phones,
// "phones" between computers, the peers shown and a holder's address.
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

const Desktop* desktopOf(const Message& m, const std::string& id) {
  for (const auto& d : m.Desktops)
    if (d.ID == id) return &d;
  return nullptr;
}

const Peer* peerOf(const std::vector<Peer>& peers, const std::string& id) {
  for (const auto& p : peers)
    if (p.ID == id) return &p;
  return nullptr;
}

class ListsTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"TANDEMLY_HOME", home.path().c_str()};
  IoPool pool{3};
  std::vector<std::future<DialResult>> dials;

  void link(const MeshEngine& from, const MeshEngine& to) { dials.push_back(dialPeer(pool, from, to)); }
  std::unique_ptr<TestPhone> device(const std::string& id, const std::string& name, int64_t port = 0) {
    return std::make_unique<TestPhone>(pool, cipherFor(kMeshGroup), id, name, port ? "linux" : "ios", port);
  }
};

TEST_F(ListsTest, PhoneLearnsEveryComputerWithItsAddresses) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  auto c = startMesh(kC, "charlie");
  a.node().SetHostSource([] { return std::vector<std::string>{"192.168.1.5", "127.0.0.1", "fd00::5"}; });
  link(a, b);  // A knows B by the address it dialled
  link(c, a);  // and C by C's address with the port of C's hello
  auto phone = device(kPhone1, "phone");
  phone->Connect(a.port(), "alpha.local:" + std::to_string(a.port()));

  auto list = phone->WaitFor([](const TestPhone::Frame& f) {
    return f.m.Type == "desktops" && !f.m.Desktops.empty() && f.m.Desktops[0].Addrs.size() == 4;
  });
  ASSERT_TRUE(list.has_value());
  const Message& m = list->m;
  ASSERT_EQ(m.Desktops.size(), 3u);
  std::string port = std::to_string(a.port());
  EXPECT_EQ(m.Desktops[0], (Desktop{kA, "alpha", "linux",
                                    {"alpha.local:" + port, "192.168.1.5:" + port, "127.0.0.1:" + port,
                                     "[fd00::5]:" + port}}));
  ASSERT_NE(desktopOf(m, kB), nullptr);
  EXPECT_EQ(desktopOf(m, kB)->Addrs, std::vector<std::string>{b.addr()});
  ASSERT_NE(desktopOf(m, kC), nullptr);
  EXPECT_EQ(desktopOf(m, kC)->Addrs, std::vector<std::string>{c.addr()});
  // The receiving phone is listed too; the app leaves itself out.
  ASSERT_EQ(m.Phones.size(), 1u);
  EXPECT_EQ(m.Phones[0], (Peer{kPhone1, "phone", "ios", "", false, ""}));
  EXPECT_EQ(m.From, kA);
}

TEST_F(ListsTest, ComputersLearnEachOthersPhonesAndForgetThemWhenTheyLeave) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  auto c = startMesh(kC, "charlie");
  link(a, b);
  link(a, c);
  auto onB = device(kPhone2, "phone on bravo");
  onB->Connect(b.port());
  auto onA = device(kPhone1, "phone on alpha");
  onA->Connect(a.port());

  auto viaA = [&](const MeshEngine& e) {
    auto peers = e.node().Peers();
    const Peer* p = peerOf(peers, kPhone1);
    return p && *p == Peer{kPhone1, "phone on alpha", "ios", "", false, "alpha"};
  };
  EXPECT_TRUE(eventually([&] { return viaA(b) && viaA(c); }));
  // Sorted by name: alpha, phone on alpha, phone on bravo.
  auto peers = b.node().Peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].Name, "alpha");
  EXPECT_EQ(peers[1].Name, "phone on alpha");
  EXPECT_EQ(peers[2], (Peer{kPhone2, "phone on bravo", "ios", "", true, ""}));
  // B's phone hears of A's phone, with the computer it hangs off.
  auto told = onB->WaitFor([](const TestPhone::Frame& f) {
    return f.m.Type == "desktops" && f.m.Phones.size() == 2;
  });
  ASSERT_TRUE(told.has_value());
  const Peer* other = peerOf(told->m.Phones, kPhone1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Via, "alpha");
  // A's phone hears of B's phone through B's "phones" report, via bravo.
  auto back = onA->WaitFor([](const TestPhone::Frame& f) {
    return f.m.Type == "desktops" && f.m.Phones.size() == 2;
  });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(peerOf(back->m.Phones, kPhone2)->Via, "bravo");

  int calls = *b.peersCalls;
  size_t seen = onB->Frames().size();
  onA->Close();
  EXPECT_TRUE(eventually([&] { return !peerOf(b.node().Peers(), kPhone1) && !peerOf(c.node().Peers(), kPhone1); }));
  EXPECT_TRUE(eventually([&] { return *b.peersCalls > calls; }));
  // And B's phone is told of the change.
  EXPECT_TRUE(onB->WaitFor([](const TestPhone::Frame& f) {
                   return f.m.Type == "desktops" && f.m.Phones.size() == 1;
                 }, 2s, seen).has_value());
}

TEST_F(ListsTest, PhoneConnectedHereIsListedOnceWithoutVia) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  link(a, b);
  // The same phone on both computers (it switched, and A has not noticed yet).
  auto onA = device(kPhone1, "phone");
  onA->Connect(a.port());
  ASSERT_TRUE(eventually([&] { return peerOf(b.node().Peers(), kPhone1) != nullptr; }));
  auto onB = device(kPhone1, "phone");
  onB->Connect(b.port());
  ASSERT_TRUE(eventually([&] {
    auto peers = b.node().Peers();
    const Peer* p = peerOf(peers, kPhone1);
    return p && p->Via.empty() && p->Inbound;
  }));
  auto peers = b.node().Peers();
  EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return p.ID == kPhone1; }), 1);
  // A computer reporting this computer as its phone does not list it either.
  auto liar = device("00000000000000d4", "liar", 40000);
  liar->Connect(b.port());
  Message report;
  report.Phones = {Peer{kB, "bravo", "linux", "", false, ""}};
  liar->SendText(liar->stamp(report, "phones"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peerOf(b.node().Peers(), kB), nullptr);
}

TEST_F(ListsTest, PeerAddrOfComputersAndPhones) {
  auto a = startMesh(kA, "alpha");
  auto b = startMesh(kB, "bravo");
  link(a, b);
  auto phone = device(kPhone1, "phone");
  phone->Connect(a.port());
  ASSERT_TRUE(eventually([&] { return a.node().IsConnected(kPhone1); }));
  struct Row {
    std::string id;
    std::string addr;
  } rows[] = {
      {kB, b.addr()},                // dialled: the address dialled
      {kPhone1, ""},                 // a phone has none
      {"00000000000000e5", ""},      // not connected
  };
  for (const auto& row : rows) EXPECT_EQ(a.node().peerAddr(row.id), row.addr) << row.id;
  EXPECT_EQ(b.node().peerAddr(kA), a.addr());  // accepted: host and hello port
}

TEST_F(ListsTest, NoOwnAddressesIsAnEmptyList) {
  auto a = startMesh(kA, "alpha");
  a.node().SetHostSource([] { return std::vector<std::string>{}; });
  auto phone = device(kPhone1, "phone");
  phone->Connect(a.port());
  // The first list (at registration) has no Host; the second has the phone's.
  ASSERT_TRUE(phone->WaitFor([](const TestPhone::Frame& f) { return f.m.Type == "desktops"; }).has_value());
  ASSERT_TRUE(eventually([&] { return phone->Frames().size() >= 2; }));
  auto frames = phone->Frames();
  EXPECT_TRUE(frames[0].m.Desktops.at(0).Addrs.empty());
  EXPECT_EQ(toJson(frames[0].m.Desktops.at(0))["addrs"], nullptr);
  EXPECT_EQ(frames[1].m.Desktops.at(0).Addrs, std::vector<std::string>{"127.0.0.1:" + std::to_string(a.port())});
}

TEST_F(ListsTest, ComputersGetThePhonesAtRegistrationAndAfterEveryPing) {
  EngineOptions opts;
  opts.timings.pingInterval = 150ms;
  auto a = startMesh(kA, "alpha", opts);
  auto phone = device(kPhone1, "phone");
  phone->Connect(a.port());
  ASSERT_TRUE(eventually([&] { return a.node().IsConnected(kPhone1); }));
  // A bare computer: it answers pings (the WebSocket layer does) and
  // records what A sends it.
  auto desk = device("00000000000000d4", "desk", 40000);
  desk->Connect(a.port());
  auto isPhones = [](const TestPhone::Frame& f) { return f.m.Type == "phones"; };
  ASSERT_TRUE(eventually([&] { return desk->Count(isPhones) >= 4; }, 3s));
  for (const auto& f : desk->Frames()) {
    if (f.m.Type != "phones") continue;
    ASSERT_EQ(f.m.Phones.size(), 1u);
    EXPECT_EQ(f.m.Phones[0], (Peer{kPhone1, "phone", "ios", "", false, ""}));
  }
  // Computers are not sent "desktops".
  EXPECT_EQ(desk->Count([](const TestPhone::Frame& f) { return f.m.Type == "desktops"; }), 0);
  // The last phone leaving is announced with an empty list.
  phone->Close();
  EXPECT_TRUE(desk->WaitFor([](const TestPhone::Frame& f) { return f.m.Type == "phones" && f.m.Phones.empty(); })
                  .has_value());
}

}  // namespace
}  // namespace tandemly
