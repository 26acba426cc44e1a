#include "core/node.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "core/config.h"
#include "core/digest.h"
#include "core/http.h"
#include "core/node_conn.h"
#include "core/node_hooks.h"
#include "core/random.h"
#include "core/tls_watchdog.h"
#include "core/ws_conn.h"

namespace tandemly {
namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// A read buffer grown for a large picture is dropped afterwards rather than
// kept for the life of an idle connection.
constexpr size_t kKeepReadBuffer = 64 * 1024;
constexpr size_t kMaskChunk = 256 * 1024;

std::string hostOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

OutFramePtr textFrame(std::string sealed) { return std::make_shared<OutFrame>(OutFrame{false, std::move(sealed)}); }

// The hello exchange of a new connection: sends mine, reads the other
// end's within limit and checks it. Its records and buffers live in this
// frame only, not in the reader's, which lasts as long as the connection.
struct Opened {
  std::shared_ptr<conn> c;  // null when the handshake failed: see end
  DialResult end;
};

net::awaitable<Result<Message>> exchangeHellos(std::shared_ptr<WsConn> ws, std::shared_ptr<const Cipher> cipher,
                                               Message mine, std::chrono::steady_clock::duration limit) {
  auto sealed = cipher->Seal(mine);
  if (!sealed) co_return std::unexpected(sealed.error());
  // No time limit of its own: it ends when the connection is cancelled.
  Status sent = co_await ws->AsyncSend(textFrame(std::move(*sealed)), WsConn::kNoDeadline, net::use_awaitable);
  if (!sent) co_return std::unexpected(sent.error());

  beast::flat_buffer buf;
  error_code ec;
  bool timedOut = false;
  {
    Watchdog watchdog(ws->get_executor(), limit, [ws] { ws->Cancel(); });
    std::tie(ec, std::ignore) = co_await ws->ws().async_read(buf, kUseTuple);
    timedOut = watchdog.Fired();
  }
  if (timedOut) co_return failWrap("handshake", Error("timeout"));
  if (ec) co_return failWrap("handshake", wsReadError(ec, ws->ws()));

  // Opened as a text envelope whatever the frame type.
  auto theirs = cipher->Open(beast::buffers_to_string(buf.data()));
  if (!theirs) {
    co_await ws->Close(websocket::close_code::policy_error, "bad secret");
    co_return failWrap("handshake", theirs.error());
  }
  co_return theirs;
}

// Who this computer is, as its hello tells.
struct HelloFields {
  std::string id, name, platform;
  int port = 0;
};

net::awaitable<Opened> handshake(std::shared_ptr<WsConn> ws, std::shared_ptr<const Cipher> cipher, HelloFields me,
                                 std::chrono::steady_clock::duration limit, std::string remote, std::string host,
                                 bool dialed) {
  Message mine;
  mine.Type = "hello";
  mine.ID = randomHex(12);
  mine.From = me.id;
  mine.Name = me.name;
  mine.Platform = me.platform;
  mine.Time = unixMillisNow();
  mine.Port = me.port;
  const std::string& self = me.id;
  Result<Message> peerHello = co_await exchangeHellos(ws, cipher, std::move(mine), limit);
  if (!peerHello) co_return Opened{nullptr, {"", std::unexpected(peerHello.error())}};
  if (peerHello->Type != "hello" || peerHello->From.empty())
    co_return Opened{nullptr, {"", fail("handshake: expected hello")}};
  if (peerHello->From == self) co_return Opened{nullptr, {peerHello->From, fail("connected to self")}};

  // Where the peer can be dialled: the address used, or for an accepted
  // connection its host with the port its hello announced.
  std::string addr;
  if (dialed) {
    addr = remote;
  } else if (peerHello->Port > 0) {
    if (auto hp = splitHostPort(remote)) addr = joinHostPort(hp->host, int(peerHello->Port));
  }
  auto c = std::make_shared<conn>();
  c->ws = ws;
  c->peer = Peer{peerHello->From, peerHello->Name, peerHello->Platform, addr, !dialed, ""};
  c->dialer = dialed ? self : peerHello->From;
  c->pwa = peerHello->Port == 0;
  c->host = std::move(host);
  co_return Opened{c, {}};
}

void logException(const std::shared_ptr<Logger>& log, std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log->error(what, {{"err", ex.what()}});
  } catch (...) {
    log->error(what);
  }
}

}  // namespace

bool validImage(const Message& m) {
  if (m.Data.empty()) return false;
  return sha256Hex(m.Data) == m.Hash;
}

std::shared_ptr<Node> NewNode(std::string id, std::string name, std::string platform, int port,
                              std::shared_ptr<const Cipher> cipher, ClipHandler onClip, std::function<void()> onPeers,
                              std::shared_ptr<Logger> log, NodeTimings timings) {
  std::shared_ptr<Node> n(new Node());
  n->id_ = std::move(id);
  n->name_ = std::move(name);
  n->platform_ = std::move(platform);
  n->port_ = port;
  n->cipher_ = std::move(cipher);
  n->onClip_ = std::move(onClip);
  n->onPeers_ = std::move(onPeers);
  n->log_ = std::move(log);
  n->timings_ = timings;
  n->hooks_ = std::make_shared<HookPool>(n->log_);
  if (auto tls = makeClientTlsContext()) n->clientTls_ = std::move(*tls);
  return n;
}

Node::~Node() = default;

uint64_t Node::track(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  uint64_t key = nextLive_++;
  live_.emplace(key, std::move(cancel));
  return key;
}

void Node::untrack(uint64_t key) {
  std::lock_guard lock(mu_);
  live_.erase(key);
  done_.notify_all();
}

bool Node::IsConnected(const std::string& deviceID) const {
  std::lock_guard lock(mu_);
  return conns_.contains(deviceID);
}

void Node::Stop() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& [key, cancel] : live_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return inbound_ == 0 && live_.empty(); });
  }
  hooks_->Drain();
}

net::awaitable<void> Node::HandleWS(HttpExchange& ex) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      co_await ex.Respond(textResponse(ex.Request(), http::status::service_unavailable, "shutting down"));
      co_return;
    }
    inbound_++;
  }
  // Released when the connection's task has ended.
  std::shared_ptr<void> counted(nullptr, [self](void*) {
    std::lock_guard lock(self->mu_);
    self->inbound_--;
    self->done_.notify_all();
  });

  std::string remote = joinHostPort(hostOf(ex.Remote()), ex.Remote().port());
  std::string host(ex.Request()[http::field::host]);
  HttpRequestHeader req = ex.Request();
  bool earlyBytes = ex.Buffer().size() > 0;
  WsStream ws(ex.TakeStream());
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timings_.handshake;
  t.idle_timeout = websocket::stream_base::none();
  ws.set_option(t);
  // No compression, no subprotocol and no origin check: phone apps loaded
  // from one computer connect to the others too.
  auto [ec] = co_await ws.async_accept(req, kUseTuple);
  if (ec || earlyBytes) {
    // Frames sent before the upgrade was answered would be lost; such a
    // client breaks the protocol anyway.
    ws.next_layer().close();
    co_return;
  }
  // The upgrade is answered. The connection is served by a task of its
  // own, so that the request's parser, buffers and frames are freed while
  // it lasts (a phone may stay for hours); for Stop it still counts as
  // this handler.
  auto c = std::make_shared<WsConn>(std::move(ws));
  net::co_spawn(c->get_executor(), serve(c, remote, std::move(host), false),
                [counted, remote, log = log_](std::exception_ptr e, DialResult r) {
                  if (e) return logException(log, e, "connection failed");
                  if (!r.end) log->info("inbound connection ended", {{"addr", remote}, {"err", r.end.error()}});
                });
}

net::awaitable<DialResult> Node::Dial(std::string addr) {
  auto self = shared_from_this();
  auto strand = net::make_strand(co_await net::this_coro::executor);
  co_return co_await net::co_spawn(strand, dialOnStrand(std::move(addr)), net::use_awaitable);
}

net::awaitable<DialResult> Node::dialOnStrand(std::string addr) {
  auto self = shared_from_this();
  auto fault = [&](std::string what) { return DialResult{"", fail("dial " + addr + ": " + what)}; };
  if (!clientTls_) co_return fault("no TLS client context");
  auto hp = splitHostPort(addr);
  if (!hp || hp->port.empty()) co_return fault("missing port in address");

  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  std::optional<WsStream> ws;
  // Whatever stage the opening is in, ending it closes what is open.
  struct Stage {
    tcp::resolver* resolver = nullptr;
    tcp::socket* sock = nullptr;
    std::optional<WsStream>* ws = nullptr;
    bool aborted = false;
  };
  auto stage = std::make_shared<Stage>(Stage{&resolver, &sock, &ws});
  auto abort = [stage] {
    if (!stage->resolver) return;  // the opening is over
    stage->aborted = true;
    stage->resolver->cancel();
    error_code ec;
    stage->sock->close(ec);
    if (*stage->ws) (*stage->ws)->next_layer().close();
  };
  uint64_t key = track([ex, abort] { net::post(ex, abort); });
  if (!key) co_return fault("node stopped");
  struct Untrack {
    Node* n;
    uint64_t key;
    std::shared_ptr<Stage> stage;
    ~Untrack() {
      stage->resolver = nullptr;
      n->untrack(key);
    }
  } untrack{this, key, stage};

  error_code ec;
  bool timedOut = false;
  {
    Watchdog limit(ex, timings_.dial, abort);
    auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, kUseTuple);
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await net::async_connect(sock, endpoints, kUseTuple);
    if (!ec) {
      SslPtr ssl(SSL_new(clientTls_.get()));
      if (!ssl) co_return fault("TLS: cannot make a connection");
      SSL_set_connect_state(ssl.get());
      // Names get SNI; addresses do not, as the standard requires.
      if (!IpAddr::Parse(hp->host)) SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str());
      ws.emplace(TlsSocket(std::move(sock), std::move(ssl)));
      std::tie(ec) = co_await ws->next_layer().async_handshake(kUseTuple);
    }
    if (!ec) std::tie(ec) = co_await ws->async_handshake(addr, "/ws", kUseTuple);
    timedOut = limit.Fired();
  }
  bool aborted = stage->aborted && !timedOut;
  stage->resolver = nullptr;
  if (timedOut) co_return fault("timeout");
  if (aborted) co_return fault("node stopped");
  if (ec) co_return fault(ec.message());

  auto c = std::make_shared<WsConn>(std::move(*ws));
  co_return co_await serve(c, addr, "", true);
}

net::awaitable<DialResult> Node::serve(std::shared_ptr<WsConn> ws, std::string remote, std::string host,
                                       bool dialed) {
  auto self = shared_from_this();
  // A dialling side masks what it sends, a chunk at a time, and each chunk
  // becomes a TLS write of its own: 4 KiB chunks would cut a picture into
  // thousands of records.
  ws->ws().write_buffer_bytes(kMaskChunk);
  uint64_t key = track([ws] { ws->Cancel(); });
  if (!key) {
    ws->Cancel();
    co_return DialResult{"", fail("node stopped")};
  }
  // When serving ends, the connection goes with it at once.
  struct End {
    Node* n;
    uint64_t key;
    std::shared_ptr<WsConn> ws;
    ~End() {
      ws->Cancel();
      n->untrack(key);
    }
  } end{this, key, ws};

  std::shared_ptr<conn> c;
  {
    // Named, not a braced temporary in the co_await: g++ 12 destroys such
    // a parameter twice.
    HelloFields me{id_, name_, platform_, port_};
    Opened opened = co_await handshake(ws, cipher_, std::move(me), timings_.handshake, remote, std::move(host), dialed);
    if (!opened.c) co_return opened.end;
    c = std::move(opened.c);
  }

  if (!registerConn(c)) {
    co_await ws->Close(websocket::close_code::normal, "duplicate connection");
    co_return DialResult{c->peer.ID, Status{}};
  }
  struct Unregister {
    Node* n;
    std::shared_ptr<conn> c;
    ~Unregister() { n->unregisterConn(c); }
  } unregister{this, c};
  log_->info("peer connected", {{"name", c->peer.Name}, {"addr", c->peer.Addr}, {"inbound", c->peer.Inbound}});

  net::co_spawn(ws->get_executor(), keepAlive(c),
                [log = log_](std::exception_ptr e) { logException(log, e, "keep-alive failed"); });
  if (c->pwa) welcomePhone(c);

  // Relaying and the device lists take the opened messages from this loop;
  // the connection layer only opens and checks them.
  beast::flat_buffer buf;
  error_code ec;
  for (;;) {
    buf.consume(buf.size());
    if (buf.capacity() > kKeepReadBuffer) buf = beast::flat_buffer();
    // Read frame by frame with the size hint, so that a large picture's
    // buffer is allocated once at its frame size instead of doubling.
    do {
      std::tie(ec, std::ignore) = co_await ws->ws().async_read_some(buf, ws->ws().read_size_hint(buf), kUseTuple);
    } while (!ec && !ws->ws().is_message_done());
    if (ec) co_return DialResult{c->peer.ID, std::unexpected(wsReadError(ec, ws->ws()))};
    auto data = buf.data();
    Result<Message> m = ws->ws().got_binary()
                            ? cipher_->OpenBinary(std::span(static_cast<const uint8_t*>(data.data()), data.size()))
                            : cipher_->Open(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (m && m->Kind == "image" && !validImage(*m)) m = fail("image does not match its hash");
    if (!m) {
      log_->warn("dropping frame", {{"peer", c->peer.Name}, {"err", m.error()}});
      continue;
    }
    // Named first: g++ 12 may destroy temporaries of a co_await twice.
    auto handled = dispatch(c, std::move(*m));
    co_await std::move(handled);
  }
}

net::awaitable<void> Node::keepAlive(std::shared_ptr<conn> c) {
  auto self = shared_from_this();
  while (co_await c->ws->Sleep(timings_.pingInterval)) {
    if (Status st = co_await c->ws->Ping(timings_.pongWait); !st) {
      c->cancel();
      co_return;
    }
    if (!c->pwa) sendPhones({c});
  }
}

bool Node::registerConn(const std::shared_ptr<conn>& c) {
  std::shared_ptr<conn> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c->peer.ID);
    if (it == conns_.end()) {
      conns_.emplace(c->peer.ID, c);
    } else if (it->second->dialer == c->dialer || c->dialer < it->second->dialer) {
      // Same side redialled, or the smaller dialler's connection wins: both
      // computers of a pair decide alike.
      replaced = std::exchange(it->second, c);
    } else {
      return false;
    }
    if (c->pwa) {
      c->welcomeLast = last_;
      c->welcomeOffers = recentOffersLocked();
    }
  }
  if (replaced) replaced->cancel();
  peersChanged();
  sendDesktops("", {});
  // A new phone concerns every computer; a new computer needs this one's phones.
  if (c->pwa) sendPhones({});
  else sendPhones({c});
  return true;
}

void Node::unregisterConn(const std::shared_ptr<conn>& c) {
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(c->peer.ID);
    // A connection replaced by a newer one leaves the newer one alone.
    if (it == conns_.end() || it->second != c) return;
    conns_.erase(it);
    phones_.erase(c->peer.ID);
  }
  log_->info("peer disconnected", {{"name", c->peer.Name}});
  peersChanged();
  if (c->pwa) sendPhones({});
  sendDesktops("", {});
}

}  // namespace tandemly
