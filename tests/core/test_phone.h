#pragma once
// A device on the far end of a real TLS WebSocket, speaking the wire
// format: a phone by default (its hello has no port), or a bare computer
// when given a port, for tests that need to see or withhold every frame.
// Every frame it receives is opened and kept, in order, with its
// WebSocket message type.
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <functional>
#include <optional>

#include "core/random.h"
#include "net_support.h"

namespace tandemly::testing {

class TestPhone {
 public:
  struct Frame {
    Message m;
    bool binary = false;
  };

  TestPhone(IoPool& pool, std::shared_ptr<const Cipher> cipher, std::string id, std::string name,
            std::string platform = "ios", int64_t port = 0)
      : strand_(net::make_strand(pool.io)),
        cipher_(std::move(cipher)),
        id_(std::move(id)),
        name_(std::move(name)),
        platform_(std::move(platform)),
        port_(port) {}
  ~TestPhone() { Close(); }
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }

  // Opens wss://127.0.0.1:port/ws (Host header: host, or "127.0.0.1:port"),
  // reads the computer's hello, answers with this device's hello and starts
  // reading. Returns the computer's hello.
  Message Connect(int port, std::string host = "", bool readFrames = true) {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    return on([this, port, host, readFrames]() -> net::awaitable<Message> {
      auto ex = co_await net::this_coro::executor;
      tcp::socket s(ex);
      co_await s.async_connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                               net::use_awaitable);
      SslPtr ssl(SSL_new(clientTls()));
      SSL_set_connect_state(ssl.get());
      ws_ = std::make_shared<WsStream>(TlsSocket(std::move(s), std::move(ssl)));
      co_await ws_->next_layer().async_handshake(net::use_awaitable);
      ws_->read_message_max(64u << 20);
      co_await ws_->async_handshake(host, "/ws", net::use_awaitable);
      Received hello = co_await readWs(ws_);
      auto opened = cipher_->Open(hello.data);
      Message h = opened ? *opened : Message{};
      Message mine;
      mine.Port = port_;
      co_await writeWs(ws_, *cipher_->Seal(stamp(std::move(mine), "hello")));
      if (readFrames) net::co_spawn(strand_, readLoop(ws_), net::detached);
      co_return h;
    }());
  }

  // A fresh message from this device.
  Message stamp(Message m, std::string type) const {
    m.Type = std::move(type);
    m.ID = randomHex(12);
    m.From = id_;
    m.Name = name_;
    m.Platform = platform_;
    m.Time = unixMillisNow();
    return m;
  }

  void SendText(const Message& m) { write(*cipher_->Seal(m), false); }
  void SendBinary(const Message& m) {
    auto b = *cipher_->SealBinary(m);
    write(std::string(b.begin(), b.end()), true);
  }
  void SendRaw(std::string bytes, bool binary) { write(std::move(bytes), binary); }

  Message Clip(std::string text) {
    Message m;
    m.Text = std::move(text);
    m = stamp(std::move(m), "clip");
    SendText(m);
    return m;
  }
  // A picture clip as a phone sends it: binary, with the payload.
  Message Picture(Bytes png, Bytes thumb, int64_t w, int64_t h) {
    Message m;
    m.Kind = "image";
    m.Mime = "image/png";
    m.Width = w;
    m.Height = h;
    m.Size = int64_t(png.size());
    m.Hash = sha256Hex(png);
    m.Thumb = std::move(thumb);
    m.Data = std::move(png);
    m = stamp(std::move(m), "clip");
    SendBinary(m);
    return m;
  }
  void Get(std::string hash) {
    Message m;
    m.Hash = std::move(hash);
    SendText(stamp(std::move(m), "get"));
  }

  // The first frame matching pred among those received so far (from the
  // from-th on) or within limit.
  std::optional<Frame> WaitFor(std::function<bool(const Frame&)> pred, std::chrono::milliseconds limit = 5s,
                               size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<Frame> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < frames_.size(); i++)
        if (const auto& f = frames_[i]; pred(f)) {
          found = f;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<Frame> WaitForType(const std::string& type, std::chrono::milliseconds limit = 5s) {
    return WaitFor([&](const Frame& f) { return f.m.Type == type; }, limit);
  }
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  int Count(std::function<bool(const Frame&)> pred) {
    std::lock_guard lock(mu_);
    return int(std::count_if(frames_.begin(), frames_.end(), pred));
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  void Close() {
    if (!ws_) return;
    on([this]() -> net::awaitable<int> {
      ws_->next_layer().close();
      co_return 0;
    }());
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return ended_ || !reading_; });
  }

  static std::string sha256Hex(const Bytes& b) {
    std::array<uint8_t, 32> d;
    SHA256(b.data(), b.size(), d.data());
    return hexEncode(d);
  }

 private:
  template <class T>
  T on(net::awaitable<T> aw) {
    return net::co_spawn(strand_, std::move(aw), net::use_future).get();
  }

  void write(std::string bytes, bool binary) {
    auto ec = on(writeWs(ws_, std::move(bytes), binary));
    EXPECT_FALSE(ec) << ec.message();
  }

  net::awaitable<void> readLoop(std::shared_ptr<WsStream> ws) {
    {
      std::lock_guard lock(mu_);
      reading_ = true;
    }
    for (;;) {
      Received r = co_await readWs(ws);
      std::lock_guard lock(mu_);
      if (r.ec) {
        ended_ = true;
        cv_.notify_all();
        co_return;
      }
      auto m = r.binary ? cipher_->OpenBinary(std::span(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size()))
                        : cipher_->Open(r.data);
      if (m) frames_.push_back(Frame{std::move(*m), r.binary});
      cv_.notify_all();
    }
  }

  net::strand<net::io_context::executor_type> strand_;  // every use of the stream runs here
  std::shared_ptr<const Cipher> cipher_;
  std::string id_, name_, platform_;
  int64_t port_;
  std::shared_ptr<WsStream> ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  bool reading_ = false;
  bool ended_ = false;
};

}  // namespace tandemly::testing
