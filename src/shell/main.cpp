// The process entry: log, configuration, then the application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "shell/entry.h"
#include "shell/version.h"

using namespace tandemly;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "tandemly: %s\n\n%s", options.error().text().c_str(), usageText().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("tandemly %s\n", AppVersion().c_str());
    return 0;
  }

  auto log = std::make_shared<Logger>(logOutput());

  auto loaded = LoadConfig();
  if (!loaded) {
    std::fprintf(stderr, "load config: %s\n", loaded.error().text().c_str());
    return 1;
  }
  if (!loaded->saved) log->warn("config save failed", {{"err", loaded->saved.error()}});
  Config& config = loaded->config;
  config.LoopbackOnly = options->loopbackOnly;
  config.BeaconPort = options->beaconPort;
  config.BeaconTargets = options->beaconTargets;

  log->info("tandemly started",
            {{"version", AppVersion()}, {"id", config.DeviceID}, {"instance", singleInstanceId(std::getenv("TANDEMLY_HOME"))}});
  std::printf("Tandemly %s\nconfiguration: %s\ndevice: %s (%s)\n", AppVersion().c_str(),
              loaded->path.string().c_str(), config.DeviceName.c_str(), config.DeviceID.c_str());
  return 0;
}
