#pragma once
// What the window reads: the "state" event's payload.
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/discovery.h"
#include "core/json.h"
#include "core/message.h"

namespace tandemly {

inline constexpr std::string_view kNoGroupKeyHint =
    "Задайте ключ группы в настройках: он одинаковый на всех устройствах";

struct State {
  bool Enabled = false;
  bool Running = false;
  std::string Error;
  std::string DeviceName;
  int Port = 0;
  bool HasSecret = false;
  bool Autostart = false;
  std::string Version;
  Json Update = nullptr;  // the offered update, or null
  int64_t UpdateChecked = 0;
  bool SyncImages = true;
  std::vector<std::string> Addresses;  // written as null when empty
  std::vector<Peer> Peers;
  std::vector<ForeignDevice> Foreign;
  std::vector<SeenDevice> Offline;
};

Json toJson(const State& s);

}  // namespace tandemly
