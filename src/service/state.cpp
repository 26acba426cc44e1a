/*
 * Writes the window's State as JSON under fixed keys. The lists are arrays even when empty, except
 * addresses, which is written as null when no local address was found. Offline devices are written
 * inline as id, name, platform and last-seen time.
 */
#include "service/state.h"

namespace tandemly {

Json toJson(const State& s) {
  Json j;
  j["enabled"] = s.Enabled;
  j["running"] = s.Running;
  j["error"] = s.Error;
  j["deviceName"] = s.DeviceName;
  j["port"] = s.Port;
  j["hasSecret"] = s.HasSecret;
  j["autostart"] = s.Autostart;
  j["version"] = s.Version;
  j["update"] = s.Update;
  j["updateChecked"] = s.UpdateChecked;
  j["syncImages"] = s.SyncImages;
  if (s.Addresses.empty()) {
    j["addresses"] = nullptr;
  } else {
    j["addresses"] = Json::array();
    for (const auto& a : s.Addresses) j["addresses"].push_back(a);
  }
  j["peers"] = Json::array();
  for (const auto& p : s.Peers) j["peers"].push_back(toJson(p));
  j["foreign"] = Json::array();
  for (const auto& f : s.Foreign) j["foreign"].push_back(foreignDeviceJson(f));
  j["offline"] = Json::array();
  for (const auto& d : s.Offline)
    j["offline"].push_back(Json{{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}, {"seen", d.Seen}});
  return j;
}

}  // namespace tandemly
