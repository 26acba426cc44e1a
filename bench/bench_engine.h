#pragma once
// An engine for the benchmarks: loopback only, a port the system chooses,
// and no beacon, because each benchmark wires its computers by hand and
// measures them alone. A benchmark cannot go on without it: it exits.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/engine.h"

namespace tandemly {

inline std::shared_ptr<Engine> startBenchEngine(const std::string& id, const std::string& name,
                                                const std::string& groupKey, Level logLevel,
                                                ClipHandler onClip = nullptr) {
  Config c;
  c.DeviceID = id;
  c.DeviceName = name;
  c.Secret = groupKey;
  c.Port = 0;
  c.LoopbackOnly = true;
  EngineOptions quiet;
  quiet.discovery.beacon = false;
  auto e = StartEngine(c, "linux", nullptr, std::move(onClip), nullptr,
                       std::make_shared<Logger>(stderrWriter(), logLevel), quiet);
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().text().c_str());
    std::exit(1);
  }
  return *e;
}

}  // namespace tandemly
