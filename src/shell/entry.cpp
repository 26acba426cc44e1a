/*
 * Turns the process's inputs into settings: the single-instance identity derived from the home
 * folder, the parsed command line with its port checks, the help text, and the process's log
 * writer.
 */
#include "shell/entry.h"

#include <charconv>
#include <system_error>

#include "core/config.h"
#include "core/encoding.h"

namespace tandemly {

std::string singleInstanceId(const char* tandemlyHome) {
  std::string id(kInstanceId);
  // Hex keeps every byte of the folder path usable in the identity; for example, home "/a" appends
  // ".2f61".
  if (tandemlyHome && *tandemlyHome) id += "." + hexEncode(asBytes(tandemlyHome));
  return id;
}

bool hasHiddenFlag(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

namespace {

// Accepts only a whole decimal string in 1..65535: "80x" stops from_chars early so end falls
// short, "0" and "70000" fail the range check, and a number too large for int sets ec.
Result<int> parsePort(std::string_view flag, std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535)
    return fail(std::string(flag) + ": not a port number: " + std::string(text));
  return v;
}

}  // namespace

Result<Options> parseOptions(std::span<const std::string> args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // --name=value and --name value are both accepted for options with values.
    std::string name = a, value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split at "=": "--ui-port=8080" gives name "--ui-port"
    // and value "8080", while "-h=1" stays whole and is rejected as unknown.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    // Without an inline value, the next argument is consumed and i advances so the loop skips it;
    // "--ui-port" as the last argument gives "missing value".
    auto takeValue = [&]() -> Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return fail(name + ": missing value");
      return args[++i];
    };
    if (name == "--help" || name == "-h") o.help = true;
    else if (name == "--version") o.version = true;
    else if (name == "--hidden") o.hidden = true;
    else if (name == "--headless") o.headless = true;
    else if (name == "--loopback-only") o.loopbackOnly = true;
    else if (name == "--ui-port") {
      auto v = takeValue();
      if (!v) return fail(v.error());
      auto port = parsePort(name, *v);
      if (!port) return fail(port.error());
      o.uiPort = *port;
    } else if (name == "--beacon-port") {
      auto v = takeValue();
      if (!v) return fail(v.error());
      auto port = parsePort(name, *v);
      if (!port) return fail(port.error());
      o.beaconPort = *port;
    } else if (name == "--beacon-target") {
      auto v = takeValue();
      if (!v) return fail(v.error());
      // Splitting at the last colon lets the host part hold colons; ":80" (colon at 0) and "host"
      // are refused, and the whole HOST:PORT text is kept as given.
      auto colon = v->rfind(':');
      if (colon == std::string::npos || colon == 0) return fail(name + ": want HOST:PORT, got " + *v);
      if (auto port = parsePort(name, std::string_view(*v).substr(colon + 1)); !port) return fail(port.error());
      o.beaconTargets.push_back(*v);
    } else {
      return fail("unknown option: " + a);
    }
    // A flag given an inline value, such as "--hidden=1", was already set above, but the whole
    // parse still fails.
    if (inlineValue && name != "--beacon-port" && name != "--beacon-target" && name != "--ui-port")
      return fail(name + " takes no value");
  }
  return o;
}

std::string usageText() {
  return "Usage: tandemly [options]\n"
         "\n"
         "Shares the clipboard with the other computers and phones of your group.\n"
         "\n"
         "Options:\n"
         "  --hidden                start without showing the window\n"
         "  --headless              run without window and tray\n"
         "  --ui-port N             loopback port of the window page (default: any free one)\n"
         "  --version               print the version and exit\n"
         "  --help                  print this help and exit\n"
         "\n"
         "For several instances on one machine and for tests:\n"
         "  --loopback-only         use 127.0.0.1 only: no broadcast, no multicast\n"
         "  --beacon-port N         UDP beacon port (default 47824)\n"
         "  --beacon-target H:P     send the beacon to H:P instead of broadcasting (repeatable)\n"
         "\n"
         "Environment:\n"
         "  TANDEMLY_HOME           configuration folder; separates instances\n";
}

// Uses standard error alone when the configuration folder or the log file is unavailable;
// otherwise crash reports are pointed at the file's descriptor before the two writers are
// combined.
std::shared_ptr<Writer> logOutput() {
  auto dir = ConfigDir();
  if (!dir) return stderrWriter();
  auto file = openLogFile(*dir, std::chrono::system_clock::now(), currentPid());
  if (!file) return stderrWriter();
  directCrashReports((*file)->fd());
  return std::make_shared<FanOut>(
      std::vector<std::shared_ptr<Writer>>{*file, std::make_shared<BestEffort>(stderrWriter())});
}

}  // namespace tandemly
