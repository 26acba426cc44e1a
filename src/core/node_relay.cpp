// Relaying: what the service sends, what a connection delivers, the
// duplicate filter, the latest clip and offers, and picture replies.
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config.h"
#include "core/digest.h"
#include "core/node.h"
#include "core/node_conn.h"
#include "core/node_hooks.h"
#include "core/random.h"
#include "core/ws_conn.h"

namespace tandemly {
namespace {

// The seen filter is pruned only once it holds more than this many IDs,
// and then only of the IDs older than kSeenMaxAge.
constexpr size_t kSeenPruneAbove = 1000;
constexpr int64_t kSeenMaxAgeMs = 10 * 60 * 1000;
constexpr size_t kOffersKept = 20;
constexpr int64_t kOfferReplayMs = 30 * 60 * 1000;

OutFramePtr makeFrame(bool binary, std::string bytes) {
  return std::make_shared<OutFrame>(OutFrame{binary, std::move(bytes)});
}

// One memcpy, where the iterator form would convert byte by byte.
OutFramePtr makeFrame(Bytes sealed) {
  return std::make_shared<OutFrame>(OutFrame{true, std::move(sealed)});
}

}  // namespace

int64_t Node::now() const { return timings_.clock ? timings_.clock() : unixMillisNow(); }

Message Node::stamp(Message m, std::string type) const {
  m.Type = std::move(type);
  m.ID = randomHex(12);
  m.From = id_;
  m.Name = name_;
  m.Platform = platform_;
  m.Time = now();
  return m;
}

Message Node::Broadcast(std::string text) {
  Message m;
  m.Text = std::move(text);
  return sendClip(std::move(m));
}

Message Node::BroadcastImage(Bytes png, int64_t width, int64_t height, Bytes thumb) {
  Message m;
  m.Kind = "image";
  m.Width = width;
  m.Height = height;
  m.Size = int64_t(png.size());
  m.Hash = sha256Hex(png);
  m.Thumb = std::move(thumb);
  m.Data = std::move(png);
  return sendClip(std::move(m));
}

Message Node::sendClip(Message m) {
  m = stamp(std::move(m), "clip");
  markSeen(m.ID);
  // The caller's copy leaves a picture's payload out: the caller had it,
  // and copying megabytes here would only compete with the sending.
  Bytes payload = std::move(m.Data);
  Message sent = m;
  m.Data = std::move(payload);
  auto clip = std::make_shared<const Message>(std::move(m));
  forward(*clip, "", {clip});
  return sent;
}

Message Node::Offer(Message m) {
  m = stamp(std::move(m), "offer");
  m.Kind = "file";
  markSeen(m.ID);
  forward(m, "", Keep{nullptr, true});
  return m;
}

Message Node::OfferFor(Message m, std::string name, std::string platform) {
  m = stamp(std::move(m), "offer");
  m.Kind = "file";
  // Held and served here (From), but it is the phone's upload.
  m.Name = std::move(name);
  m.Platform = std::move(platform);
  markSeen(m.ID);
  forward(m, "", Keep{nullptr, true});
  return m;
}

void Node::Forget(std::string deviceID) {
  Message m;
  m.Text = std::move(deviceID);
  m = stamp(std::move(m), "forget");
  markSeen(m.ID);
  forward(m, "");
}

void Node::SetImageSource(ImageSource source) {
  std::lock_guard lock(imageMu_);
  imageSource_ = std::move(source);
}

void Node::SetForgetHandler(ForgetHandler handler) {
  std::lock_guard lock(imageMu_);
  onForget_ = std::move(handler);
}

void Node::SetBlobSource(BlobSource source) {
  std::lock_guard lock(imageMu_);
  blobSource_ = std::move(source);
}

BlobSource Node::blobSource() const {
  std::lock_guard lock(imageMu_);
  return blobSource_;
}

bool Node::markSeen(const std::string& messageID) {
  int64_t t = now();
  std::lock_guard lock(mu_);
  if (!seen_.emplace(messageID, t).second) return false;
  seenOrder_.emplace_back(t, messageID);
  if (seen_.size() > kSeenPruneAbove) {
    // IDs are kept in the order seen, so the old ones are at the front.
    while (!seenOrder_.empty() && t - seenOrder_.front().first > kSeenMaxAgeMs) {
      seen_.erase(seenOrder_.front().second);
      seenOrder_.pop_front();
    }
  }
  return true;
}

void Node::keepLocked(const Message& m, Keep keep) {
  if (keep.last) last_ = std::move(keep.last);
  if (keep.offer) {
    offers_.push_back(m);
    while (offers_.size() > kOffersKept) offers_.pop_front();
  }
}

std::vector<Message> Node::recentOffersLocked() const {
  int64_t t = now();
  std::vector<Message> out;
  for (const auto& o : offers_)
    if (t - o.Time < kOfferReplayMs) out.push_back(o);
  return out;
}

void Node::forward(const Message& m, const std::string& skip) { forward(m, skip, Keep{}); }

void Node::forward(const Message& m, const std::string& skip, Keep keep) {
  const bool image = m.Kind == "image";
  // Sealed once for every computer; a picture once more, without its
  // payload, for the phones.
  OutFramePtr full;
  if (image) {
    auto sealed = cipher_->SealBinary(m);
    if (sealed) full = makeFrame(std::move(*sealed));
    else log_->error("seal", {{"err", sealed.error()}});
  } else {
    auto sealed = cipher_->Seal(m);
    if (sealed) full = makeFrame(false, std::move(*sealed));
    else log_->error("seal", {{"err", sealed.error()}});
  }

  std::vector<ConnPtr> targets;
  {
    // Remembered in the step that picks the targets: a phone registering
    // meanwhile gets the message either here or in its welcome, not twice.
    std::lock_guard lock(mu_);
    keepLocked(m, std::move(keep));
    if (!full) return;
    for (const auto& [id, c] : conns_)
      if (id != skip) targets.push_back(c);
  }

  const auto deadline = WsConn::Clock::now() + (image ? timings_.imageWrite : timings_.textWrite);
  OutFramePtr thumb;
  bool thumbFailed = false;
  for (const auto& c : targets) {
    OutFramePtr frame = full;
    if (image && c->pwa) {
      if (!thumb && !thumbFailed) {
        // The text envelope never carries Data: thumbnail, size and hash only.
        auto sealed = cipher_->Seal(m);
        if (sealed) thumb = makeFrame(false, std::move(*sealed));
        else {
          thumbFailed = true;
          log_->error("seal", {{"err", sealed.error()}});
        }
      }
      if (!thumb) continue;
      frame = thumb;
    }
    // Queued, not awaited: a stalled connection holds up nobody else and
    // is cut off when its limit passes.
    c->ws->Send(frame, deadline, [log = log_, c](Status st) {
      if (st) return;
      log->warn("send failed", {{"peer", c->peer.Name}, {"err", st.error()}});
      c->cancel();
    });
  }
}

net::awaitable<void> Node::dispatch(ConnPtr from, Message m) {
  // Always remember, then forward, then call back: the other connections
  // have the message queued before the service sees it.
  if (m.Type == "clip") {
    if (!markSeen(m.ID)) co_return;
    // One copy shared by the latest clip and the hook: a picture is large.
    auto clip = std::make_shared<const Message>(std::move(m));
    forward(*clip, from->peer.ID, {clip});
    if (onClip_) {
      // Named, not a temporary of the co_await: g++ 12 destroys such
      // temporaries twice.
      std::function<void()> hook = [cb = onClip_, clip] { cb(*clip); };
      co_await hooks_->Call<void>(std::move(hook));
    }
  } else if (m.Type == "offer" && m.Kind == "file") {
    if (!markSeen(m.ID)) co_return;
    forward(m, from->peer.ID, Keep{nullptr, true});
    if (onClip_) {
      // Named, not a temporary of the co_await: g++ 12 destroys such
      // temporaries twice.
      std::function<void()> hook = [cb = onClip_, m = std::move(m)] { cb(m); };
      co_await hooks_->Call<void>(std::move(hook));
    }
  } else if (m.Type == "forget") {
    if (!markSeen(m.ID)) co_return;
    forward(m, from->peer.ID);
    ForgetHandler onForget;
    {
      std::lock_guard lock(imageMu_);
      onForget = onForget_;
    }
    // This node's own removal is relayed, but nobody here removes itself.
    if (onForget && m.Text != id_) {
      std::function<void()> hook = [onForget, id = m.Text] { onForget(id); };
      co_await hooks_->Call<void>(std::move(hook));
    }
  } else if (m.Type == "phones") {
    if (!from->pwa) storePhones(from, std::move(m.Phones));
  } else if (m.Type == "get") {
    // Answered on a task of its own so that a large picture does not hold
    // up the phone's reader.
    if (from->pwa)
      net::co_spawn(from->ws->get_executor(), sendImage(from, std::move(m.Hash)), [log = log_](std::exception_ptr e) {
        if (e) log->error("sending image failed", {{"err", "unexpected exception"}});
      });
  }
}

net::awaitable<void> Node::sendImage(ConnPtr to, std::string hash) {
  auto self = shared_from_this();
  ImageSource source;
  {
    std::lock_guard lock(imageMu_);
    source = imageSource_;
  }
  Message r;
  r.Type = "image";
  r.ID = randomHex(12);
  r.From = id_;
  r.Name = name_;
  r.Kind = "image";
  r.Hash = hash;
  if (source) {
    std::function<std::pair<Bytes, std::string>()> hook = [source, hash] { return source(hash); };
    auto [data, mime] = co_await hooks_->Call<std::pair<Bytes, std::string>>(std::move(hook));
    r.Data = std::move(data);
    // A picture no longer held is an empty payload without a media type.
    if (!r.Data.empty()) r.Mime = std::move(mime);
  }
  r.Size = int64_t(r.Data.size());
  auto sealed = cipher_->SealBinary(r);
  if (!sealed) {
    log_->error("seal", {{"err", sealed.error()}});
    co_return;
  }
  Status st = co_await to->ws->AsyncSend(makeFrame(std::move(*sealed)),
                                         WsConn::Clock::now() + timings_.imageWrite, net::use_awaitable);
  if (!st) log_->warn("sending image failed", {{"peer", to->peer.Name}, {"err", st.error()}});
}

void Node::welcomePhone(const ConnPtr& c) {
  // Queued in this order behind the hello and the list every phone got at
  // registration. No limits of their own: the keep-alive ends a dead phone.
  sendDesktops(c->host, {c});
  auto replay = [&](const Message& m) {
    auto sealed = cipher_->Seal(m);
    if (!sealed) {
      log_->error("seal", {{"err", sealed.error()}});
      return;
    }
    c->ws->Send(makeFrame(false, std::move(*sealed)), WsConn::kNoDeadline, nullptr);
  };
  auto last = std::move(c->welcomeLast);
  auto offers = std::move(c->welcomeOffers);
  if (last && last->From != c->peer.ID) replay(*last);
  for (const auto& o : offers) {
    // The phone's own uploads are offered in its name by the computer.
    bool own = o.From == c->peer.ID || (o.Name == c->peer.Name && o.Platform == c->peer.Platform);
    if (!own) replay(o);
  }
}

}  // namespace tandemly
