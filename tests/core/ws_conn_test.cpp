// The per-connection write queue against a peer that reads, and against
// one that has stopped reading.
#include "core/ws_conn.h"

#include <gtest/gtest.h>

#include "core/ca.h"
#include "core/http_server.h"
#include "net_support.h"

namespace tandemly {
namespace {

using namespace tandemly::testing;
using Clock = WsConn::Clock;

// A WebSocket pair on loopback: the queue under test on the server side,
// a raw client on the other.
class WsConnTest : public ::testing::Test {
 protected:
  IoPool pool;
  std::shared_ptr<WsConn> server;
  std::shared_ptr<WsStream> client;

  // A plain function: a coroutine lambda's captures would not outlive it.
  static net::awaitable<std::shared_ptr<WsConn>> acceptOne(tcp::acceptor* acceptor, SSL_CTX* ctx,
                                                           WsQueueLimits limits) {
    auto sock = co_await acceptor->async_accept(net::make_strand(acceptor->get_executor()), net::use_awaitable);
    SslPtr ssl(SSL_new(ctx));
    SSL_set_accept_state(ssl.get());
    WsStream ws(TlsSocket(std::move(sock), std::move(ssl)));
    co_await ws.next_layer().async_handshake(net::use_awaitable);
    co_await ws.async_accept(net::use_awaitable);
    co_return std::make_shared<WsConn>(std::move(ws), limits);
  }

  void connect(WsQueueLimits limits = {}) {
    auto ca = groupCA(*cipherFor("ws conn group"), "");
    auto ctx = makeServerTlsContext(*ca);
    auto acceptor = listenTcp(pool.io.get_executor(), {net::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(acceptor.has_value());
    int port = acceptor->local_endpoint().port();
    auto accepted = net::co_spawn(acceptor->get_executor(), acceptOne(&*acceptor, ctx->get(), limits), net::use_future);
    client = pool.run(openWs(port));
    server = accepted.get();
  }

  std::future<Status> send(std::string bytes, Clock::duration limit, bool binary = false) {
    auto done = std::make_shared<std::promise<Status>>();
    server->Send(std::make_shared<OutFrame>(OutFrame{binary, std::move(bytes)}),
                 limit == Clock::duration::max() ? WsConn::kNoDeadline : Clock::now() + limit,
                 [done](Status st) { done->set_value(std::move(st)); });
    return done->get_future();
  }
};

TEST_F(WsConnTest, WholeMessagesInQueueOrder) {
  connect();
  std::vector<std::future<Status>> results;
  for (int i = 0; i < 50; i++) {
    // Sizes that make messages span several TLS records and frames.
    std::string body(size_t(1 + i * 3001), char('a' + i % 26));
    results.push_back(send(std::to_string(i) + ":" + body, 10s, i % 2 == 1));
  }
  for (int i = 0; i < 50; i++) {
    Received r = pool.run(readWs(client));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.data.substr(0, r.data.find(':')), std::to_string(i));
    EXPECT_EQ(r.data.size(), std::to_string(i).size() + 1 + 1 + i * 3001);
    EXPECT_EQ(r.binary, i % 2 == 1);
  }
  for (auto& f : results) EXPECT_TRUE(f.get().has_value());
}

TEST_F(WsConnTest, StalledPeerHitsTheDeadlineAndIsCutOff) {
  connect();
  // The client never reads: once the socket buffers are full the write in
  // progress cannot finish.
  std::string chunk(4u << 20, 'x');
  std::vector<std::future<Status>> results;
  for (int i = 0; i < 8; i++) results.push_back(send(chunk, 500ms, true));
  auto started = Clock::now();
  bool timedOut = false;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    Status st = f.get();
    if (!st) {
      EXPECT_TRUE(st.error().text() == "write timeout" || st.error().text() == "connection closed")
          << st.error().text();
      timedOut = timedOut || st.error().text() == "write timeout";
    }
  }
  EXPECT_TRUE(timedOut);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_TRUE(server->Cancelled());
  // Later sends fail at once.
  EXPECT_EQ(send("late", 10s).get().error().text(), "connection closed");
}

TEST_F(WsConnTest, QueuedMessageExpiresBehindASlowWrite) {
  connect();
  std::vector<std::future<Status>> big;
  for (int i = 0; i < 8; i++) big.push_back(send(std::string(4u << 20, 'x'), 5s, true));
  auto small = send("clip", 200ms);
  auto started = Clock::now();
  ASSERT_EQ(small.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(small.get().error().text(), "write timeout");
  // It expired on its own deadline, long before the write ahead of it.
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(server->Cancelled());
  server->Cancel();
}

TEST_F(WsConnTest, FullQueueCutsThePeerOff) {
  connect({.messages = 2, .bytes = 64u << 20});
  std::vector<std::future<Status>> results;
  for (int i = 0; i < 6; i++) results.push_back(send(std::string(4u << 20, 'x'), WsConn::Clock::duration::max(), true));
  int full = 0;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    Status st = f.get();
    if (!st && st.error().text() == "write queue full") full++;
  }
  EXPECT_GE(full, 1);
  EXPECT_TRUE(server->Cancelled());
}

TEST_F(WsConnTest, PingNeedsAReadingPeer) {
  connect();
  // The server reads (its control callback sees the pong); the client
  // answers pings only while it reads.
  auto serverReads = net::co_spawn(server->get_executor(), readWs(std::shared_ptr<WsStream>(server, &server->ws())),
                                   net::use_future);
  EXPECT_EQ(net::co_spawn(server->get_executor(), server->Ping(1s), net::use_future).get().error().text(), "no pong");
  auto clientReads = pool.start(readWs(client));
  EXPECT_TRUE(net::co_spawn(server->get_executor(), server->Ping(1s), net::use_future).get().has_value());
  server->Cancel();
  serverReads.wait();
  clientReads.wait();
}

}  // namespace
}  // namespace tandemly
