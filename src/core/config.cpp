/*
 * Converts the configuration record to and from its JSON file form, loads it from the
 * configuration folder with defaults filled in, and keeps the known-peer list current.
 * loadConfigAt reads the file and decodes it with parseConfig. It then fills an empty device ID,
 * name or port and prunes stale peers, and writes configJson back only when one of these changed.
 * The "Set" flags pair configJson with parseConfig, so a list never set stays null while a set but
 * empty list stays []. RememberPeer and pruneKnownPeers report whether the list changed, so
 * callers know when to call Save.
 */
#include "core/config.h"

#include <unistd.h>

#include <chrono>

#include "core/files.h"
#include "core/random.h"

namespace tandemly {

int64_t unixMillisNow() {
  using namespace std::chrono;
  // Wall-clock milliseconds since the Unix epoch, the unit of KnownPeer::LastSeen and
  // SeenDevice::Seen.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

std::string hostName() {
  char buf[256] = {};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if it is
  // truncated; on failure the name is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Json listOrNull(const std::vector<std::string>& list, bool set) {
  // false gives JSON null ("never set"); true gives an array, which is [] for an empty list.
  if (!set) return nullptr;
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

Status readKnownPeers(const Json& obj, Config& c) {
  auto it = obj.find("knownPeers");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(std::string("cannot unmarshal ") + it->type_name() + " into field \"knownPeers\"");
  // Set before any element is read, so even [] marks the list as set.
  c.KnownPeersSet = true;
  for (const auto& v : *it) {
    if (auto st = expectObject(v, "a known peer"); !st) return st;
    KnownPeer p;
    // All four readField calls run while the list is built, before any status is checked; the
    // first failure in this order is returned, and one bad element fails the whole configuration.
    for (auto st : {readField(v, "id", p.ID), readField(v, "name", p.Name), readField(v, "addr", p.Addr),
                    readField(v, "lastSeen", p.LastSeen)})
      if (!st) return st;
    c.KnownPeers.push_back(std::move(p));
  }
  return {};
}

Status readSeenDevices(const Json& obj, Config& c) {
  auto it = obj.find("seenDevices");
  // SeenDevices has no "set" flag, so missing, null and [] all decode to an empty list.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(std::string("cannot unmarshal ") + it->type_name() + " into field \"seenDevices\"");
  for (const auto& v : *it) {
    if (auto st = expectObject(v, "a seen device"); !st) return st;
    SeenDevice d;
    for (auto st : {readField(v, "id", d.ID), readField(v, "name", d.Name), readField(v, "platform", d.Platform),
                    readField(v, "seen", d.Seen)})
      if (!st) return st;
    c.SeenDevices.push_back(std::move(d));
  }
  return {};
}

}  // namespace

std::string configJson(const Config& c) {
  Json j;
  j["deviceId"] = c.DeviceID;
  j["deviceName"] = c.DeviceName;
  j["secret"] = c.Secret;
  j["port"] = c.Port;
  j["enabled"] = c.Enabled;
  // An empty list is written as null only when it was never set.
  j["manualPeers"] = listOrNull(c.ManualPeers, c.ManualPeersSet || !c.ManualPeers.empty());
  if (c.KnownPeersSet || !c.KnownPeers.empty()) {
    Json peers = Json::array();
    for (const auto& p : c.KnownPeers) {
      Json e;
      if (!p.ID.empty()) e["id"] = p.ID;
      if (!p.Name.empty()) e["name"] = p.Name;
      e["addr"] = p.Addr;
      e["lastSeen"] = p.LastSeen;
      peers.push_back(std::move(e));
    }
    j["knownPeers"] = std::move(peers);
  } else {
    j["knownPeers"] = nullptr;
  }
  // Optional settings are written only when they are not false, zero or empty; parseConfig reads a
  // missing key back as that same default.
  if (c.NoImages) j["noImages"] = true;
  if (c.NoFiles) j["noFiles"] = true;
  if (c.MaxFileMB) j["maxFileMB"] = c.MaxFileMB;
  if (c.NoPrefetch) j["noPrefetch"] = true;
  if (c.NoCopiedFiles) j["noCopiedFiles"] = true;
  if (c.KeepFilesDays) j["keepFilesDays"] = c.KeepFilesDays;
  if (!c.DismissedUpdate.empty()) j["dismissedUpdate"] = c.DismissedUpdate;
  if (!c.SeenDevices.empty()) {
    Json seen = Json::array();
    for (const auto& d : c.SeenDevices)
      seen.push_back(Json{{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}, {"seen", d.Seen}});
    j["seenDevices"] = std::move(seen);
  }
  return dumpIndentedHtmlSafe(j);
}

Result<Config> parseConfig(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (auto st = expectObject(j, "the configuration"); !st) return fail(st.error());
  Config c;
  // Every field is read before any status is checked; the first error in this order is returned
  // and no partial record is kept.
  for (auto st : {readField(j, "deviceId", c.DeviceID), readField(j, "deviceName", c.DeviceName),
                  readField(j, "secret", c.Secret), readField(j, "port", c.Port), readField(j, "enabled", c.Enabled),
                  readField(j, "noImages", c.NoImages), readField(j, "noFiles", c.NoFiles),
                  readField(j, "maxFileMB", c.MaxFileMB), readField(j, "noPrefetch", c.NoPrefetch),
                  readField(j, "noCopiedFiles", c.NoCopiedFiles), readField(j, "keepFilesDays", c.KeepFilesDays),
                  readField(j, "dismissedUpdate", c.DismissedUpdate)})
    if (!st) return fail(st.error());
  // Only a present, non-null key marks the list as set, which keeps [] apart from an absent key.
  if (auto it = j.find("manualPeers"); it != j.end() && !it->is_null()) {
    if (auto st = readField(j, "manualPeers", c.ManualPeers); !st) return fail(st.error());
    c.ManualPeersSet = true;
  }
  if (auto st = readKnownPeers(j, c); !st) return fail(st.error());
  if (auto st = readSeenDevices(j, c); !st) return fail(st.error());
  return c;
}

Result<std::filesystem::path> configPath() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / "config.json";
}

Status Config::Save() const {
  auto path = configPath();
  if (!path) return fail(path.error());
  return writeFileOwnerOnly(*path, configJson(*this));
}

Result<LoadResult> loadConfigAt(const std::filesystem::path& path, int64_t nowMs) {
  LoadResult r{.config = {}, .path = path, .saved = {}};
  Config& c = r.config;
  auto text = readFile(path);
  if (text) {
    auto parsed = parseConfig(*text);
    if (!parsed) return fail(parsed.error());
    c = std::move(*parsed);
  } else if (!text.error().is(std::errc::no_such_file_or_directory)) {
    return fail(text.error());
  }

  bool changed = false;
  if (c.DeviceID.empty()) {
    // A new ID also turns the device on; an existing ID keeps its stored Enabled value, even
    // false.
    c.DeviceID = randomHex(8);
    c.Enabled = true;
    changed = true;
  }
  if (c.DeviceName.empty()) {
    // If hostName returns empty, the name stays empty and is retried on the next load.
    c.DeviceName = hostName();
    changed = true;
  }
  if (c.Port == 0) {
    c.Port = kDefaultPort;
    changed = true;
  }
  if (c.pruneKnownPeers(nowMs)) changed = true;
  // A failed save goes into r.saved while the record is still returned as success.
  if (changed) r.saved = writeFileOwnerOnly(path, configJson(c));
  return r;
}

Result<LoadResult> LoadConfig() {
  auto path = configPath();
  if (!path) return fail(path.error());
  return loadConfigAt(*path, unixMillisNow());
}

bool Config::pruneKnownPeers(int64_t nowMs) {
  // Example: with nowMs = 3,000,000,000,000 the cutoff is 3,000,000,000,000 − 2,592,000,000 =
  // 2,997,408,000,000; a peer seen exactly at the cutoff is kept.
  const int64_t cutoff = nowMs - kKnownPeerRetentionMs;
  size_t before = KnownPeers.size();
  std::erase_if(KnownPeers, [&](const KnownPeer& p) { return p.LastSeen < cutoff; });
  return KnownPeers.size() != before;
}

bool Config::pruneKnownPeers() { return pruneKnownPeers(unixMillisNow()); }

bool Config::RememberPeer(const KnownPeer& p) {
  // Set even when nothing else changes, so a later write gives [] rather than null.
  KnownPeersSet = true;
  for (auto& e : KnownPeers) {
    // Entries match on an equal non-empty ID or an equal address, so addresses without an ID stay
    // separate per address; only the first match is touched.
    if (!((!p.ID.empty() && p.ID == e.ID) || e.Addr == p.Addr)) continue;
    // Identical fields refreshed by at most an hour count as no change; for example, 3,600,000 ms
    // later returns false and 3,600,001 ms later overwrites the entry.
    if (e.Addr == p.Addr && e.ID == p.ID && e.Name == p.Name && p.LastSeen - e.LastSeen <= kKnownPeerRefreshMs)
      return false;
    e = p;
    return true;
  }
  KnownPeers.push_back(p);
  return true;
}

}  // namespace tandemly
