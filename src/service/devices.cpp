/*
 * Keeps the config's list of devices ever seen up to date with the peers online now, lists the
 * ones that are offline, and removes a device from both the seen and known lists. trackSeenLocked
 * carries the previous online set between calls so it can tell which devices just appeared or
 * left.
 */
#include "service/devices.h"

#include <algorithm>

namespace tandemly {

// Returns whether the config changed and needs saving; online must hold the IDs from the previous
// call.
bool trackSeenLocked(Config& cfg, std::set<std::string>& online, const std::vector<Peer>& peers, int64_t nowMs) {
  std::set<std::string> now;
  bool changed = false;
  for (const auto& p : peers) {
    now.insert(p.ID);
    auto it = std::find_if(cfg.SeenDevices.begin(), cfg.SeenDevices.end(),
                           [&](const SeenDevice& d) { return d.ID == p.ID; });
    if (it == cfg.SeenDevices.end()) {
      cfg.SeenDevices.push_back({.ID = p.ID, .Name = p.Name, .Platform = p.Platform, .Seen = nowMs});
      changed = true;
      continue;
    }
    // A changed platform alone does not count as a change; a new name or a return online does.
    if (it->Name != p.Name || !online.contains(p.ID)) changed = true;
    it->Name = p.Name;
    it->Platform = p.Platform;
    it->Seen = nowMs;
  }
  // Devices that have just gone offline are stamped with the time they were last seen.
  for (const auto& id : online) {
    if (now.contains(id)) continue;
    for (auto& d : cfg.SeenDevices)
      if (d.ID == id) {
        d.Seen = nowMs;
        break;
      }
    changed = true;
  }
  online = std::move(now);
  size_t before = cfg.SeenDevices.size();
  // Only offline entries older than the retention period are dropped.
  std::erase_if(cfg.SeenDevices, [&](const SeenDevice& d) {
    return !online.contains(d.ID) && d.Seen < nowMs - kSeenRetentionMs;
  });
  return changed || cfg.SeenDevices.size() != before;
}

std::vector<SeenDevice> offlineDevices(const std::vector<SeenDevice>& seen, const std::vector<Peer>& peers) {
  std::vector<SeenDevice> out;
  for (const auto& d : seen)
    if (std::none_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.ID == d.ID; })) out.push_back(d);
  // Most recent first; entries seen at the same time keep their config order.
  std::stable_sort(out.begin(), out.end(), [](const SeenDevice& a, const SeenDevice& b) { return a.Seen > b.Seen; });
  return out;
}

bool forgetDeviceIn(Config& cfg, const std::string& id) {
  // An empty ID is refused, so it can never match and remove entries.
  if (id.empty()) return false;
  size_t before = cfg.SeenDevices.size() + cfg.KnownPeers.size();
  std::erase_if(cfg.SeenDevices, [&](const SeenDevice& d) { return d.ID == id; });
  std::erase_if(cfg.KnownPeers, [&](const KnownPeer& p) { return p.ID == id; });
  return cfg.SeenDevices.size() + cfg.KnownPeers.size() != before;
}

}  // namespace tandemly
