// Node connections over real TLS WebSockets on loopback, between engines
// and against raw clients playing phones, strangers and broken peers.
#include "core/node.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "net_support.h"

namespace tandemly {
namespace {

using namespace tandemly::testing;

constexpr const char* kGroup = "node test group";
// The smaller-ID rule needs a known order.
constexpr const char* kSmall = "0000000000000001";
constexpr const char* kLarge = "ffffffffffffff02";

// Reads (and so answers pings) until the connection ends; a phone is sent
// device lists and replays before anything the test waits for.
net::awaitable<Received> readUntilEnd(std::shared_ptr<WsStream> ws) {
  for (;;) {
    Received r = co_await readWs(ws);
    if (r.ec) co_return r;
  }
}

class NodeTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"TANDEMLY_HOME", home.path().c_str()};
  IoPool pool;

  std::string sealHello(const std::string& id, int64_t port, const std::string& group = kGroup) {
    return *cipherFor(group)->Seal(helloFrom(id, port));
  }

  // A raw client that has completed the hello exchange with e.
  std::shared_ptr<WsStream> joinAs(const TestEngine& e, const std::string& id, int64_t port) {
    auto ws = pool.run(openWs(e.engine->Port()));
    Received hello = pool.run(readWs(ws));
    EXPECT_FALSE(hello.ec) << hello.ec.message();
    auto opened = cipherFor(kGroup)->Open(hello.data);
    EXPECT_TRUE(opened.has_value());
    EXPECT_EQ(opened->Type, "hello");
    EXPECT_EQ(opened->Port, e.engine->Port());
    EXPECT_FALSE(pool.run(writeWs(ws, sealHello(id, port))));
    EXPECT_TRUE(eventually([&] { return e.engine->Node->IsConnected(id); }));
    return ws;
  }
};

TEST_F(NodeTest, TwoNodesConnectAndPartWhenOneStops) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  auto b = startEngine(kLarge, "bravo", kGroup);
  auto dial = pool.start(a.engine->Node->Dial(b.addr()));
  ASSERT_TRUE(eventually([&] { return a.engine->Node->IsConnected(kLarge) && b.engine->Node->IsConnected(kSmall); }));

  auto fromA = a.engine->Node->Peers();
  ASSERT_EQ(fromA.size(), 1u);
  EXPECT_EQ(fromA[0], (Peer{kLarge, "bravo", "linux", b.addr(), false, ""}));
  auto fromB = b.engine->Node->Peers();
  ASSERT_EQ(fromB.size(), 1u);
  // Accepted: the remote host with the port the hello announced.
  EXPECT_EQ(fromB[0], (Peer{kSmall, "alpha", "linux", a.addr(), true, ""}));
  EXPECT_TRUE(a.logs->has({"msg=\"peer connected\"", "name=bravo", "inbound=false"}));
  EXPECT_TRUE(b.logs->has({"msg=\"peer connected\"", "name=alpha", "inbound=true"}));

  b.engine->Stop();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  DialResult r = dial.get();
  EXPECT_EQ(r.ID, kLarge);
  EXPECT_FALSE(r.end.has_value());
  EXPECT_FALSE(a.engine->Node->IsConnected(kLarge));
  EXPECT_TRUE(a.logs->waitFor({"msg=\"peer disconnected\"", "name=bravo"}));
}

TEST_F(NodeTest, SimultaneousDialsKeepTheSmallerDialersConnection) {
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    auto a = startEngine(kSmall, "alpha", kGroup);
    auto b = startEngine(kLarge, "bravo", kGroup);
    auto fromA = pool.start(a.engine->Node->Dial(b.addr()));
    auto fromB = pool.start(b.engine->Node->Dial(a.addr()));
    // The connection B dialled ends; A's stays.
    ASSERT_EQ(fromB.wait_for(10s), std::future_status::ready);
    DialResult lost = fromB.get();
    EXPECT_EQ(lost.ID, kSmall);
    // Depending on which side registered it first: B refused it itself
    // (closing with 1000), A refused it ("duplicate connection"), or one
    // side replaced it and cut it off (EOF here, or closed here).
    if (lost.end) SUCCEED();
    else EXPECT_TRUE(lost.end.error().text() == "websocket: close 1000: duplicate connection" ||
                     lost.end.error().text() == "EOF" || lost.end.error().text() == "connection closed")
        << lost.end.error().text();
    EXPECT_EQ(fromA.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(eventually([&] { return a.engine->Node->IsConnected(kLarge) && b.engine->Node->IsConnected(kSmall); }));
    EXPECT_EQ(a.engine->Node->Peers().at(0).Inbound, false);
    EXPECT_EQ(b.engine->Node->Peers().at(0).Inbound, true);
    a.engine->Stop();
    b.engine->Stop();
    fromA.wait();
  }
}

TEST_F(NodeTest, DuplicateFromTheLargerDialerIsClosedWith1000) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  auto b = startEngine(kLarge, "bravo", kGroup);
  auto kept = pool.start(a.engine->Node->Dial(b.addr()));
  ASSERT_TRUE(eventually([&] { return a.engine->Node->IsConnected(kLarge) && b.engine->Node->IsConnected(kSmall); }));
  // B (larger ID) dials A although A's connection is up: both sides keep
  // the connection A dialled, so B refuses its own new one and ends
  // without error.
  DialResult r = pool.run(b.engine->Node->Dial(a.addr()));
  EXPECT_EQ(r.ID, kSmall);
  EXPECT_TRUE(r.end.has_value());
  // A refuses such a connection too, and says why.
  auto ws = pool.run(openWs(a.engine->Port()));
  pool.run(readWs(ws));
  ASSERT_FALSE(pool.run(writeWs(ws, sealHello(kLarge, 47823))));
  Received closing = pool.run(readWs(ws));
  EXPECT_EQ(closing.ec, websocket::error::closed);
  EXPECT_EQ(closing.reason.code, websocket::close_code::normal);
  EXPECT_EQ(std::string(closing.reason.reason.data(), closing.reason.reason.size()), "duplicate connection");

  EXPECT_EQ(kept.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(a.engine->Node->IsConnected(kLarge));
  EXPECT_TRUE(b.engine->Node->IsConnected(kSmall));
  EXPECT_EQ(a.engine->Node->Peers().at(0).Inbound, false);
}

TEST_F(NodeTest, RedialBySameSideReplacesOldConnection) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  auto b = startEngine(kLarge, "bravo", kGroup);
  auto first = pool.start(a.engine->Node->Dial(b.addr()));
  ASSERT_TRUE(eventually([&] { return b.engine->Node->IsConnected(kSmall); }));
  auto second = pool.start(a.engine->Node->Dial(b.addr()));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().ID, kLarge);
  // The old reader's end must not take the new registration with it.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a.engine->Node->IsConnected(kLarge));
  EXPECT_TRUE(b.engine->Node->IsConnected(kSmall));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(a.engine->Node->Peers().size(), 1u);
  EXPECT_EQ(b.engine->Node->Peers().size(), 1u);
}

TEST_F(NodeTest, DialFailuresAndTheOpeningTimeLimit) {
  EngineOptions opts;
  opts.timings.dial = 300ms;
  auto a = startEngine(kSmall, "alpha", kGroup, opts);
  // A listener that accepts TCP but never speaks TLS: the opening handshake
  // runs into the limit.
  net::io_context io;
  tcp::acceptor mute(io, {net::ip::address_v4::loopback(), 0});
  std::string muteAddr = "127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  // A port nobody listens on.
  tcp::acceptor closed(io, {net::ip::address_v4::loopback(), 0});
  std::string closedAddr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Row {
    std::string addr;
    std::string err;
  } rows[] = {
      {muteAddr, "dial " + muteAddr + ": timeout"},
      {closedAddr, "dial " + closedAddr + ": Connection refused"},
      {"127.0.0.1", "dial 127.0.0.1: missing port in address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.addr);
    auto started = std::chrono::steady_clock::now();
    DialResult r = pool.run(a.engine->Node->Dial(row.addr));
    EXPECT_EQ(r.ID, "");
    ASSERT_FALSE(r.end.has_value());
    EXPECT_EQ(r.end.error().text(), row.err);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  EXPECT_TRUE(a.engine->Node->Peers().empty());
}

TEST_F(NodeTest, DialingOwnAddressIsConnectedToSelf) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  DialResult r = pool.run(a.engine->Node->Dial(a.addr()));
  EXPECT_EQ(r.ID, kSmall);
  ASSERT_FALSE(r.end.has_value());
  EXPECT_EQ(r.end.error().text(), "connected to self");
  EXPECT_FALSE(a.engine->Node->IsConnected(kSmall));
  EXPECT_TRUE(a.engine->Node->Peers().empty());
}

TEST_F(NodeTest, AnotherGroupGetsBadSecret) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  auto ws = pool.run(openWs(a.engine->Port()));
  Received hello = pool.run(readWs(ws));
  ASSERT_FALSE(hello.ec);
  EXPECT_FALSE(cipherFor("another group")->Open(hello.data).has_value());
  ASSERT_FALSE(pool.run(writeWs(ws, sealHello(kLarge, 47823, "another group"))));
  Received closing = pool.run(readWs(ws));
  EXPECT_EQ(closing.ec, websocket::error::closed);
  EXPECT_EQ(closing.reason.code, websocket::close_code::policy_error);
  EXPECT_EQ(std::string(closing.reason.reason.data(), closing.reason.reason.size()), "bad secret");
  EXPECT_TRUE(a.logs->waitFor({"inbound connection ended", "err=\"handshake: decryption failed (wrong secret?)\""}));
  EXPECT_FALSE(a.engine->Node->IsConnected(kLarge));

  // A node of the other group fails the same way when it dials.
  auto b = startEngine(kLarge, "bravo", "another group");
  DialResult r = pool.run(b.engine->Node->Dial(a.addr()));
  EXPECT_EQ(r.ID, "");
  ASSERT_FALSE(r.end.has_value());
  EXPECT_EQ(r.end.error().text(), "handshake: decryption failed (wrong secret?)");
}

TEST_F(NodeTest, HandshakeMessagesThatAreNotAHello) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  Message noSender = helloFrom(kLarge, 1);
  noSender.From = "";
  Message clip = helloFrom(kLarge, 1);
  clip.Type = "clip";
  for (const auto& m : {noSender, clip}) {
    SCOPED_TRACE(m.Type);
    auto ws = pool.run(openWs(a.engine->Port()));
    pool.run(readWs(ws));
    ASSERT_FALSE(pool.run(writeWs(ws, *cipherFor(kGroup)->Seal(m))));
    EXPECT_TRUE(pool.run(readWs(ws)).ec);  // closed
    EXPECT_TRUE(a.logs->waitFor({"inbound connection ended", "err=\"handshake: expected hello\""}));
  }
}

TEST_F(NodeTest, SilentPeerIsDroppedAfterTheHandshakeLimit) {
  EngineOptions opts;
  opts.timings.handshake = 300ms;
  auto a = startEngine(kSmall, "alpha", kGroup, opts);
  auto ws = pool.run(openWs(a.engine->Port()));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.run(readWs(ws)).ec);  // the node's hello
  Received end = pool.run(readWs(ws));
  EXPECT_TRUE(end.ec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(a.logs->waitFor({"inbound connection ended", "err=\"handshake: timeout\""}));
}

TEST_F(NodeTest, HelloWithoutPortMarksAPhone) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  struct Row {
    const char* id;
    int64_t port;
    std::string addr;  // as listed
  } rows[] = {
      {"00000000000000a1", 0, ""},                  // phone: no port to dial back
      {"00000000000000a2", 4000, "127.0.0.1:4000"}, // computer: its announced port
  };
  std::vector<std::shared_ptr<WsStream>> clients;
  for (const auto& row : rows) clients.push_back(joinAs(a, row.id, row.port));
  auto peers = a.engine->Node->Peers();
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& row : rows) {
    auto it = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.ID == row.id; });
    ASSERT_NE(it, peers.end());
    EXPECT_EQ(it->Addr, row.addr) << row.id;
    EXPECT_TRUE(it->Inbound);
  }
  // A hello with "port": 0 written out is a phone's too.
  auto ws = pool.run(openWs(a.engine->Port()));
  pool.run(readWs(ws));
  Message m = helloFrom("00000000000000a3", 0);
  std::string json = messageJson(m);
  json.insert(json.size() - 1, ",\"port\":0");
  auto phone = parseMessage(json);
  ASSERT_TRUE(phone.has_value());
  ASSERT_FALSE(pool.run(writeWs(ws, *cipherFor(kGroup)->Seal(*phone))));
  ASSERT_TRUE(eventually([&] { return a.engine->Node->IsConnected("00000000000000a3"); }));
}

TEST_F(NodeTest, MessageSizeLimit) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  auto ws = joinAs(a, kLarge, 0);
  // Exactly 21 MiB is read (and dropped: it does not open); the
  // connection stays.
  ASSERT_FALSE(pool.run(writeWs(ws, std::string(kMaxMessageBytes, 'x'), true)));
  EXPECT_TRUE(a.logs->waitFor({"msg=\"dropping frame\"", "err=\"decryption failed (wrong secret?)\""}));
  EXPECT_TRUE(a.engine->Node->IsConnected(kLarge));
  // One byte more closes the connection with 1009. The client reads while
  // it writes, as the server answers before the message is through.
  auto reading = net::co_spawn(ws->get_executor(), readUntilEnd(ws), net::use_future);
  net::co_spawn(ws->get_executor(), writeWs(ws, std::string(kMaxMessageBytes + 1, 'x'), true), net::detached);
  Received r = reading.get();
  EXPECT_TRUE(r.ec);
  EXPECT_EQ(r.reason.code, websocket::close_code::too_big);
  EXPECT_TRUE(eventually([&] { return !a.engine->Node->IsConnected(kLarge); }));
}

TEST_F(NodeTest, FramesThatFailAreDroppedAndTheConnectionStays) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  auto ws = joinAs(a, kLarge, 0);
  Message textImage = helloFrom(kLarge, 0);
  textImage.Type = "clip";
  textImage.Kind = "image";
  textImage.Hash = std::string(64, '0');
  Message badHash = textImage;
  badHash.Data = {1, 2, 3};
  struct Row {
    std::string frame;
    bool binary;
    const char* err;
  } rows[] = {
      {*cipherFor(kGroup)->Seal(textImage), false, "image does not match its hash"},  // text carries no payload
      {std::string(asText(*cipherFor(kGroup)->SealBinary(badHash))), true, "image does not match its hash"},
      {"not an envelope", false, "bad envelope"},
      {*cipherFor("another group")->Seal(textImage), false, "decryption failed (wrong secret?)"},
      {"short", true, "frame too short"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    ASSERT_FALSE(pool.run(writeWs(ws, row.frame, row.binary)));
    EXPECT_TRUE(a.logs->waitFor({"msg=\"dropping frame\"", "peer=\"test ffff\"", row.err}));
  }
  EXPECT_TRUE(a.engine->Node->IsConnected(kLarge));
}

TEST_F(NodeTest, PeerThatStopsAnsweringPingsIsDropped) {
  EngineOptions opts;
  opts.timings.pingInterval = 200ms;
  opts.timings.pongWait = 200ms;
  auto a = startEngine(kSmall, "alpha", kGroup, opts);
  // This client keeps reading, so its WebSocket layer answers pings.
  auto live = joinAs(a, "00000000000000b1", 0);
  auto reading = pool.start(readUntilEnd(live));
  // This one never reads again after the hello: no pongs.
  auto deaf = joinAs(a, "00000000000000b2", 0);
  EXPECT_TRUE(eventually([&] { return !a.engine->Node->IsConnected("00000000000000b2"); }, 2s));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(a.engine->Node->IsConnected("00000000000000b1"));
  a.engine->Stop();
  reading.wait();
}

TEST_F(NodeTest, StopWaitsForInboundHandlers) {
  auto a = startEngine(kSmall, "alpha", kGroup);
  std::vector<std::shared_ptr<WsStream>> clients;
  for (int i = 0; i < 5; i++) clients.push_back(joinAs(a, "00000000000000c" + std::to_string(i), 0));
  // One more that is still in its handshake.
  auto pending = pool.run(openWs(a.engine->Port()));
  a.engine->Node->Stop();
  // Every handler, the one still in its handshake too, logged its end
  // before Stop returned, and nothing is registered.
  EXPECT_EQ(a.logs->count({"msg=\"inbound connection ended\""}), 6) << a.logs->all();
  EXPECT_EQ(a.logs->count({"msg=\"peer disconnected\""}), 5);
  EXPECT_TRUE(a.engine->Node->Peers().empty());
  DialResult late = pool.run(a.engine->Node->Dial(a.addr()));
  EXPECT_EQ(late.end.error().text(), "dial " + a.addr() + ": node stopped");
}

}  // namespace
}  // namespace tandemly
