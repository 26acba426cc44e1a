#pragma once
// The group's devices seen before: kept in the configuration so that the
// window can list offline devices for 30 days.
//
// Not thread-safe: the service calls these with its mutex held.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/message.h"

namespace tandemly {

inline constexpr int64_t kSeenRetentionMs = 30LL * 24 * 3600 * 1000;

// Notes the connected peers in cfg.SeenDevices and online (the IDs
// connected at the last call): new devices are added, devices coming or
// going get the time nowMs, names follow the peers; devices offline for more
// than 30 days are dropped. True when the stored list changed.
bool trackSeenLocked(Config& cfg, std::set<std::string>& online, const std::vector<Peer>& peers, int64_t nowMs);

// The seen devices that are not among peers, most recently seen first.
std::vector<SeenDevice> offlineDevices(const std::vector<SeenDevice>& seen, const std::vector<Peer>& peers);

// Removes the device's seen entry and its known addresses (entries with an
// empty ID stay). True when anything was removed.
bool forgetDeviceIn(Config& cfg, const std::string& id);

}  // namespace tandemly
