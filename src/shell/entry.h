#pragma once
// Process entry helpers: instance identity, command line, log output.
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace tandemly {

inline constexpr std::string_view kInstanceId = "com.tandemly.app";
inline constexpr uintmax_t kLogRotateBytes = 1048576;

// "com.tandemly.app", extended by "." and the lower-case hex of the bytes of
// tandemlyHome when that is set and not empty, so that instances with
// different configuration folders count as different applications.
std::string singleInstanceId(const char* tandemlyHome);

// True when an argument equals "--hidden" exactly.
bool hasHiddenFlag(std::span<const std::string> args);

struct Options {
  bool help = false;
  bool version = false;
  bool hidden = false;
  bool headless = false;
  int uiPort = 0;  // the window page's loopback port; 0 picks a free one
  // Run-time overrides of the configuration, for several instances on one
  // machine and for tests.
  bool loopbackOnly = false;
  int beaconPort = 0;
  std::vector<std::string> beaconTargets;
};

// Parses the arguments after the program name. Unknown options and bad
// values are errors with a message for the user.
Result<Options> parseOptions(std::span<const std::string> args);
std::string usageText();

// Opens "tandemly.log" in dir for appending (0600), moving a file over
// 1 MiB aside to "tandemly.log.old" first, and writes the start banner.
// Returns the file writer.
Result<std::shared_ptr<FdWriter>> openLogFile(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point now, long pid);

long currentPid();

// The log writer of the process: the log file in the configuration folder
// fanned out to standard error (whose failures never surface), or standard
// error alone when the file cannot be used. Crash reports go to the file too.
std::shared_ptr<Writer> logOutput();

}  // namespace tandemly
