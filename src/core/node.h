#pragma once
// A computer's member of the group mesh: at most one WebSocket connection
// per device of the group, each opened with a sealed hello exchange that
// proves the other end knows the group key and tells a computer from a
// phone. Connections it dialled and connections accepted on "/ws" are
// treated alike once the hello is through.
//
// Thread safety: every operation may be called from any thread, except
// Stop, which blocks until connection tasks have ended and so must not run
// on the threads that serve them.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/error.h"
#include "core/log.h"
#include "core/message.h"
#include "core/tls_context.h"

namespace tandemly {

class HttpExchange;
class WsConn;
struct conn;

using ClipHandler = std::function<void(const Message&)>;

// Time limits of the connection protocol; tests shorten them.
struct NodeTimings {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);  // first message after connecting
  std::chrono::steady_clock::duration dial = std::chrono::seconds(10);       // TCP, TLS and WebSocket opening
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(20);
  std::chrono::steady_clock::duration pongWait = std::chrono::seconds(10);
};

// How a dialled connection ended: the other end's device ID (empty when
// the handshake did not get that far) and the reason; a connection closed
// as a duplicate ends without error.
struct DialResult {
  std::string ID;
  Status end;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& ID() const { return id_; }

  // The "/ws" route: upgrades the request and serves the connection until
  // it ends. A refused upgrade has been answered by the WebSocket layer.
  boost::asio::awaitable<void> HandleWS(HttpExchange& ex);

  // Opens "wss://" + addr + "/ws" (the server's certificate is not checked)
  // and serves the connection until it ends. Dialling one of this
  // computer's own addresses ends with "connected to self".
  boost::asio::awaitable<DialResult> Dial(std::string addr);

  bool IsConnected(const std::string& deviceID) const;

  // The connected devices, sorted by name.
  std::vector<Peer> Peers() const;

  // Ends every connection and returns when their tasks have finished.
  void Stop();

 private:
  friend std::shared_ptr<Node> NewNode(std::string, std::string, std::string, int, std::shared_ptr<const Cipher>,
                                       ClipHandler, std::function<void()>, std::shared_ptr<Logger>, NodeTimings);
  Node() = default;

  boost::asio::awaitable<DialResult> dialOnStrand(std::string addr);
  boost::asio::awaitable<DialResult> serve(std::shared_ptr<WsConn> ws, std::string remote, std::string host,
                                           bool dialed);
  boost::asio::awaitable<void> keepAlive(std::shared_ptr<conn> c);
  bool registerConn(const std::shared_ptr<conn>& c);
  void unregisterConn(const std::shared_ptr<conn>& c);

  // The node's cancellation scope: every connection being opened or served
  // registers how to end it. track answers 0 once the node is stopping.
  uint64_t track(std::function<void()> cancel);
  void untrack(uint64_t key);

  std::string id_;
  std::string name_;
  std::string platform_;
  int port_ = 0;
  std::shared_ptr<const Cipher> cipher_;
  std::shared_ptr<Logger> log_;
  ClipHandler onClip_;
  std::function<void()> onPeers_;
  NodeTimings timings_;
  SslCtxPtr clientTls_;  // null when it could not be made; Dial then fails

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<conn>> conns_;  // registered connection per device ID
  std::map<uint64_t, std::function<void()>> live_;     // the cancellation scope
  uint64_t nextLive_ = 1;
  bool stopping_ = false;
  int inbound_ = 0;  // inbound handlers still running (the wait group)
};

// platform: "windows", "linux", ... as announced in the hello; port: this
// computer's HTTPS port for the hello (0 would announce a phone).
std::shared_ptr<Node> NewNode(std::string id, std::string name, std::string platform, int port,
                              std::shared_ptr<const Cipher> cipher, ClipHandler onClip, std::function<void()> onPeers,
                              std::shared_ptr<Logger> log, NodeTimings timings = {});

// A picture message passes when its payload is not empty and its SHA-256
// in lower-case hex equals Hash.
bool validImage(const Message& m);

}  // namespace tandemly
