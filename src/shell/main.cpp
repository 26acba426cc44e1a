// The process entry: options, log, then the application.
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "shell/app.h"
#include "shell/entry.h"
#include "shell/version.h"

using namespace tandemly;

int main(int argc, char** argv) {
  // Skips argv[0] when present; with argc zero the vector is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "tandemly: %s\n\n%s", options.error().text().c_str(), usageText().c_str());
    // Status 2 marks a usage error, distinct from runApp's 1 for start-up failures.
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
  // Created only after help and version are handled, so those paths never open or rotate the log
  // file.
  auto log = std::make_shared<Logger>(logOutput());
  return runApp(*options, log);
}
