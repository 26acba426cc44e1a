// The group device lists: "desktops" to phones, "phones" to computers, the
// peers shown to the user and the address of a file's holder.
#include <algorithm>

#include "core/ca_net.h"
#include "core/node.h"
#include "core/node_conn.h"
#include "core/node_hooks.h"
#include "core/ws_conn.h"

namespace tandemly {
namespace {

std::vector<std::string> systemHosts() {
  std::vector<std::string> out;
  if (auto primary = PrimaryIP()) out.push_back(primary->ToString());
  for (const auto& ip : LocalIPs()) out.push_back(ip.ToString());
  return out;
}

bool listed(const std::vector<Peer>& peers, const std::string& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.ID == id; });
}

}  // namespace

void Node::SetHostSource(std::function<std::vector<std::string>()> hosts) {
  std::lock_guard lock(imageMu_);
  hosts_ = std::move(hosts);
}

void Node::peersChanged() {
  if (onPeers_) hooks_->Post(onPeers_);
}

std::vector<Peer> Node::Peers() const {
  std::vector<Peer> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) out.push_back(c->peer);
    for (const auto& [computer, phones] : phones_) {
      auto via = conns_.find(computer);
      if (via == conns_.end()) continue;
      for (const auto& p : phones) {
        // A phone connected here is listed as such, once.
        if (conns_.contains(p.ID) || p.ID == id_ || listed(out, p.ID)) continue;
        out.push_back(Peer{p.ID, p.Name, p.Platform, "", false, via->second->peer.Name});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.Name < b.Name; });
  return out;
}

std::string Node::peerAddr(const std::string& deviceID) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(deviceID);
  if (it == conns_.end() || it->second->pwa) return "";
  return it->second->peer.Addr;
}

void Node::sendDesktops(const std::string& host, std::vector<ConnPtr> targets) {
  std::function<std::vector<std::string>()> hostSource;
  {
    std::lock_guard lock(imageMu_);
    hostSource = hosts_;
  }
  Desktop self{id_, name_, platform_, {}};
  auto addAddr = [&](std::string a) {
    if (std::find(self.Addrs.begin(), self.Addrs.end(), a) == self.Addrs.end()) self.Addrs.push_back(std::move(a));
  };
  // The address the phone used first: it is known to work from there.
  if (!host.empty()) addAddr(host);
  for (const auto& h : hostSource ? hostSource() : systemHosts()) addAddr(joinHostPort(h, port_));

  Message m;
  m.Desktops.push_back(std::move(self));
  const bool everyPhone = targets.empty();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) {
      if (c->pwa) {
        m.Phones.push_back(Peer{c->peer.ID, c->peer.Name, c->peer.Platform, "", false, ""});
        if (everyPhone && !stopping_) targets.push_back(c);
      } else if (!c->peer.Addr.empty()) {
        m.Desktops.push_back(Desktop{c->peer.ID, c->peer.Name, c->peer.Platform, {c->peer.Addr}});
      }
    }
    for (const auto& [computer, phones] : phones_) {
      auto via = conns_.find(computer);
      if (via == conns_.end()) continue;
      for (const auto& p : phones)
        if (!listed(m.Phones, p.ID))
          m.Phones.push_back(Peer{p.ID, p.Name, p.Platform, "", false, via->second->peer.Name});
    }
  }
  if (targets.empty()) return;
  sendList(stamp(std::move(m), "desktops"), targets);
}

void Node::sendPhones(std::vector<ConnPtr> targets) {
  Message m;
  const bool everyComputer = targets.empty();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) {
      if (c->pwa) m.Phones.push_back(Peer{c->peer.ID, c->peer.Name, c->peer.Platform, "", false, ""});
      else if (everyComputer && !stopping_) targets.push_back(c);
    }
  }
  // Sent even when empty: that is how the others learn the last phone left.
  if (targets.empty()) return;
  sendList(stamp(std::move(m), "phones"), targets);
}

void Node::sendList(const Message& m, const std::vector<ConnPtr>& targets) {
  auto sealed = cipher_->Seal(m);
  if (!sealed) {
    log_->error("seal", {{"err", sealed.error()}});
    return;
  }
  auto frame = std::make_shared<OutFrame>(OutFrame{false, std::move(*sealed)});
  // Best effort: the next trigger sends a fresh list, and the keep-alive
  // ends a dead connection.
  auto deadline = WsConn::Clock::now() + timings_.listWrite;
  for (const auto& c : targets) c->ws->Send(frame, deadline, nullptr);
}

void Node::storePhones(const ConnPtr& from, std::vector<Peer> phones) {
  {
    std::lock_guard lock(mu_);
    // A connection already replaced by a newer one speaks for nobody.
    auto it = conns_.find(from->peer.ID);
    if (it == conns_.end() || it->second != from) return;
    if (phones.empty()) phones_.erase(from->peer.ID);
    else phones_[from->peer.ID] = std::move(phones);
  }
  peersChanged();
  sendDesktops("", {});
}

}  // namespace tandemly
