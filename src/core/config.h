#pragma once
// The settings and remembered peers of this computer, kept in "config.json"
// in the per-user configuration folder.
//
// The record has no lock of its own: its owner (the sync service) guards it;
// the engine works on a snapshot copy.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tandemly {

inline constexpr int kDefaultPort = 47823;
inline constexpr int64_t kKnownPeerRetentionMs = 30LL * 24 * 3600 * 1000;
inline constexpr int64_t kKnownPeerRefreshMs = 3600 * 1000;

// An address where a group member was reached.
struct KnownPeer {
  std::string ID;    // empty for an address from a pairing link before any connection
  std::string Name;
  std::string Addr;  // host:port
  int64_t LastSeen = 0;  // Unix milliseconds

  bool operator==(const KnownPeer&) const = default;
};

// A group member seen at least once.
struct SeenDevice {
  std::string ID;
  std::string Name;
  std::string Platform;
  int64_t Seen = 0;  // Unix milliseconds

  bool operator==(const SeenDevice&) const = default;
};

struct Config {
  std::string DeviceID;
  std::string DeviceName;
  std::string Secret;  // the group key; never logged
  int Port = 0;
  bool Enabled = false;
  // A list that was never set is written as null; readers accept null or a
  // missing key. The flag keeps "set but empty" ([]) apart from "never set".
  std::vector<std::string> ManualPeers;
  bool ManualPeersSet = false;
  std::vector<KnownPeer> KnownPeers;
  bool KnownPeersSet = false;
  bool NoImages = false;
  bool NoFiles = false;
  int MaxFileMB = 0;
  bool NoPrefetch = false;
  bool NoCopiedFiles = false;
  int KeepFilesDays = 0;
  std::string DismissedUpdate;
  std::vector<SeenDevice> SeenDevices;

  // Run-time overrides, never stored (command-line flags for tests).
  bool LoopbackOnly = false;
  int BeaconPort = 0;  // 0 means the default beacon port
  std::vector<std::string> BeaconTargets;

  // Writes the whole record to configPath() (0600 when created); not atomic.
  Status Save() const;
  // Remembers where a group member was reached; true when the list changed
  // in a way worth saving.
  bool RememberPeer(const KnownPeer& p);
  // Drops known peers last seen more than 30 days before nowMs; true when
  // any was dropped.
  bool pruneKnownPeers(int64_t nowMs);
  bool pruneKnownPeers();
};

// The configuration folder: "TANDEMLY_HOME" unchanged when set and not
// empty, else the per-user configuration folder joined with "Tandemly".
// Created (with parents) as 0700 at every call.
Result<std::filesystem::path> ConfigDir();
Result<std::filesystem::path> configPath();

// Reads or creates the configuration. On a decoding or read error the file
// is left untouched and the error returned. A record with defaults filled in
// is saved at once; then the record comes back even when saving failed,
// together with the error (see LoadResult).
struct LoadResult {
  Config config;
  std::filesystem::path path;
  Status saved;  // the result of the save that filling defaults caused
};
Result<LoadResult> LoadConfig();
Result<LoadResult> loadConfigAt(const std::filesystem::path& path, int64_t nowMs);

// The file form: two-space indent, keys in field order, no trailing line
// break, "<", ">" and "&" escaped.
std::string configJson(const Config& c);
// Decodes the file form; a missing key or null leaves the field at zero.
Result<Config> parseConfig(std::string_view text);

int64_t unixMillisNow();

}  // namespace tandemly
