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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cipher.h"
#include "core/error.h"
#include "core/log.h"
#include "core/message.h"
#include "core/tls_context.h"

namespace tandemly {

class HttpExchange;
class HookPool;
class WsConn;
struct conn;

using ClipHandler = std::function<void(const Message&)>;
// Full picture for a hash: its bytes and media type; empty bytes when not held.
using ImageSource = std::function<std::pair<Bytes, std::string>(const std::string& hash)>;
using ForgetHandler = std::function<void(const std::string& deviceID)>;
// Local file offered under a blob ID: its path, and whether it is known.
using BlobSource = std::function<std::pair<std::string, bool>(const std::string& blobID)>;

// Time limits of the connection protocol and the clock of the relaying
// memory; tests shorten and move them.
struct NodeTimings {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);  // first message after connecting
  std::chrono::steady_clock::duration dial = std::chrono::seconds(10);       // TCP, TLS and WebSocket opening
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(20);
  std::chrono::steady_clock::duration pongWait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration textWrite = std::chrono::seconds(10);   // relayed text frames
  std::chrono::steady_clock::duration imageWrite = std::chrono::seconds(60);  // pictures, both forms, and replies
  std::chrono::steady_clock::duration listWrite = std::chrono::seconds(5);    // "desktops" and "phones"
  // Unix milliseconds for message times and the ages of seen IDs and
  // offers; empty: the system clock.
  std::function<int64_t()> clock;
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

  // The connected devices and the phones that connected computers report
  // (with Via), sorted by name.
  std::vector<Peer> Peers() const;
  // "host:port" of the registered computer connection for deviceID; empty
  // for a phone or a device without a connection.
  std::string peerAddr(const std::string& deviceID) const;

  // Sending to the group. Each completes the message (type, fresh ID,
  // sender, time), marks it seen and queues it to every connection without
  // waiting for the writes; a connection whose write fails or times out is
  // cut off. Returns the message as sent, for a picture without its
  // payload (Data), which the caller gave.
  Message Broadcast(std::string text);
  Message BroadcastImage(Bytes png, int64_t width, int64_t height, Bytes thumb);
  // m carries File, Blob, Size, Hash, Mime and, for pictures, Thumb.
  Message Offer(Message m);
  // An offer of a phone's upload: held and served here, named after the phone.
  Message OfferFor(Message m, std::string name, std::string platform);
  // Tells the group that deviceID was removed; the local forget handler is
  // not called (the caller has removed it already).
  void Forget(std::string deviceID);

  // Hooks of the service, replaceable at any time. They run on threads of
  // their own and may block.
  void SetImageSource(ImageSource source);
  void SetForgetHandler(ForgetHandler handler);
  void SetBlobSource(BlobSource source);
  BlobSource blobSource() const;

  // Hosts of this computer for the "desktops" list, best first, without
  // port; by default the primary IPv4 address, then every local one.
  void SetHostSource(std::function<std::vector<std::string>()> hosts);

  // Ends every connection and returns when their tasks, and the hooks
  // already started, have finished.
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

  // Relaying (node_relay.cpp).
  using ConnPtr = std::shared_ptr<conn>;
  boost::asio::awaitable<void> dispatch(ConnPtr from, Message m);
  Message stamp(Message m, std::string type) const;
  // A clip made here: stamped, marked seen, kept as the latest and forwarded.
  Message sendClip(Message m);
  int64_t now() const;
  bool markSeen(const std::string& messageID);
  // What a message leaves behind for phones that join later: the latest
  // clip, or an offer.
  struct Keep {
    std::shared_ptr<const Message> last;
    bool offer = false;
  };
  void keepLocked(const Message& m, Keep keep);
  std::vector<Message> recentOffersLocked() const;
  void forward(const Message& m, const std::string& skip, Keep keep);
  void forward(const Message& m, const std::string& skip);
  boost::asio::awaitable<void> sendImage(ConnPtr to, std::string hash);
  void welcomePhone(const ConnPtr& c);

  // Device lists (node_lists.cpp). No targets: every phone, or every
  // computer.
  void sendDesktops(const std::string& host, std::vector<ConnPtr> targets);
  void sendPhones(std::vector<ConnPtr> targets);
  void storePhones(const ConnPtr& from, std::vector<Peer> phones);
  void peersChanged();
  void sendList(const Message& m, const std::vector<ConnPtr>& targets);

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
  std::shared_ptr<HookPool> hooks_;

  mutable std::mutex imageMu_;  // guards the replaceable hooks; never held with mu_
  ImageSource imageSource_;
  ForgetHandler onForget_;
  BlobSource blobSource_;
  std::function<std::vector<std::string>()> hosts_;  // under imageMu_ too

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable done_;
  std::map<std::string, std::shared_ptr<conn>> conns_;  // registered connection per device ID
  std::map<uint64_t, std::function<void()>> live_;     // the cancellation scope
  uint64_t nextLive_ = 1;
  bool stopping_ = false;
  int inbound_ = 0;  // inbound handlers still running (the wait group)
  // Duplicate filter: message ID -> first seen (Unix ms), and the same IDs
  // in the order seen, so that pruning stops at the first young one.
  std::unordered_map<std::string, int64_t> seen_;
  std::deque<std::pair<int64_t, std::string>> seenOrder_;
  std::shared_ptr<const Message> last_;              // the latest clip, payload included
  std::deque<Message> offers_;                       // oldest first, at most 20
  std::map<std::string, std::vector<Peer>> phones_;  // computer's ID -> the phones it reported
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
