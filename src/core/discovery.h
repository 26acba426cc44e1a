#pragma once
// What the engine does with a sighting of another device, from mDNS or the
// UDP beacon: a member of this group is handed to the dialer; a device of
// another group is kept in the foreign list that the UI shows.
//
// Thread safety: onFound and Foreign may be called from any thread. The
// foreign list has its own mutex, a leaf lock: nothing else is locked and
// no callback runs while it is held, so callers may hold their own locks
// (the service's `mu`) when they call Foreign.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/mdns_service.h"

namespace tandemly {

inline constexpr std::chrono::seconds kForeignLifetime{120};

// A device on the network that announces another group.
struct ForeignDevice {
  std::string ID;
  std::string Name;
  std::string Addr;  // host:port
  std::chrono::steady_clock::time_point seen;  // last sighting; not in JSON
};
Json foreignDeviceJson(const ForeignDevice& d);  // {"id","name","addr"}

// One sighting: who, where, and which way it was heard ("mdns" or "udp").
struct Sighting {
  std::string id;
  std::string name;
  std::string group;
  std::string addr;
  std::string source;
  bool operator==(const Sighting&) const = default;
};

// An mDNS browse result as a sighting: the first IPv4 address with the
// service's port; the device ID from the instance name unless a TXT "id="
// says otherwise; "name=" and "group=" from TXT. Nothing without IPv4.
std::optional<Sighting> sightingFromEntry(const MdnsServiceEntry& e);

class Discovery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Asked to dial addr, expecting device id there (the engine's startDialer).
  using DialFn = std::function<void(const std::string& addr, const std::string& id)>;

  Discovery(std::string ownID, std::string groupID, std::shared_ptr<Logger> log, DialFn dial,
            std::function<void()> peersChanged, Clock clock = {});

  void onFound(const Sighting& s);
  // Current foreign devices sorted by name (byte order); drops those not
  // seen for more than 120 s.
  std::vector<ForeignDevice> Foreign();

  const std::string& ownID() const { return ownID_; }
  const std::string& groupID() const { return groupID_; }

 private:
  std::string ownID_;
  std::string groupID_;
  std::shared_ptr<Logger> log_;
  DialFn dial_;
  std::function<void()> peersChanged_;
  Clock clock_;

  std::mutex mu_;  // guards foreign_; leaf lock
  std::map<std::string, ForeignDevice> foreign_;
};

}  // namespace tandemly
