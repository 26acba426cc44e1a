// Login entry on Linux desktops: an XDG autostart desktop file.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "autostart/autostart.h"
#include "core/files.h"

namespace tandemly {

Result<std::filesystem::path> executable() {
  std::error_code ec;
  // /proc/self/exe links to the running program; if the link cannot be read, a system error is
  // returned.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::system("executable", ec));
  auto resolved = std::filesystem::canonical(path, ec);
  // If resolving fails, the link's target is returned as it was read.
  return ec ? path : resolved;
}

namespace {

constexpr const char* kFileName = "tandemly.desktop";

std::filesystem::path defaultAutostartDir() {
  // XDG_CONFIG_HOME is used only when it holds an absolute path; otherwise HOME's .config is used,
  // and with HOME unset the result is the relative path .config/autostart.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

// The path's closing quote followed by the flag, so any command built by expectedCommand ends with
// it.
constexpr std::string_view kHiddenSuffix = "\" --hidden";

// Our command is a quoted program path and "--hidden". In a desktop file's
// Exec key a quoted argument escapes " ` $ \ with a backslash and "%" is
// doubled; then the whole value escapes "\" once more as a string value
// (Desktop Entry Specification, "The Exec key" and "Possible value types").
std::string encodeExec(std::string_view command) {
  std::string exec;
  // Only a command shaped like expectedCommand's output, with a path of at least one character,
  // gets the Exec quoting. For example, the path a"b%c becomes "a\"b%%c" --hidden, and the loop
  // below then doubles the backslash. Any other text gets only the string-value escaping.
  if (command.size() > kHiddenSuffix.size() + 1 && command.front() == '"' && command.ends_with(kHiddenSuffix)) {
    std::string_view path = command.substr(1, command.size() - 1 - kHiddenSuffix.size());
    exec += '"';
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      if (c == '%') exec += '%';
      exec += c;
    }
    exec += kHiddenSuffix;
  } else {
    exec = command;
  }
  std::string value;
  // Newlines become \n, so the value stays on its single Exec= line.
  for (char c : exec) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

// First undoes the string-value escapes: \s, \n, \t and \r map to their characters, any other
// escaped character stands for itself, and a lone trailing backslash is kept. Exec quoting is
// undone only when the value opens with a quote.
std::string decodeExec(std::string_view value) {
  std::string exec;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      exec += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      exec += value[i];
    }
  }
  if (exec.empty() || exec.front() != '"') return exec;
  std::string command = "\"";
  size_t i = 1;
  // Inside the quotes, a backslash keeps the next character and %% gives one %. Everything from
  // the first unescaped quote on is copied unchanged. So "a\"b%%c" --hidden decodes to "a"b%c"
  // --hidden, and with no closing quote the rest is simply copied.
  for (; i < exec.size() && exec[i] != '"'; ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    command += exec[i];
  }
  command += exec.substr(i);
  return command;
}

class DesktopFileStore : public LoginEntryStore {
 public:
  explicit DesktopFileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::string> current() override {
    auto text = readFile(file());
    if (!text) {
      // A missing file counts as no entry; any other read error is passed on.
      if (text.error().is(std::errc::no_such_file_or_directory)) return std::string();
      return fail(text.error());
    }
    std::istringstream in(*text);
    std::string line, exec, group;
    bool off = false;
    // Only keys under the [Desktop Entry] header count; lines before any header or in other groups
    // are skipped. A later Exec line replaces an earlier one.
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with('[')) {
        group = line;
        continue;
      }
      if (group != "[Desktop Entry]") continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        return s;
      };
      std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
      if (key == "Exec") exec = decodeExec(value);
      else if (key == "Hidden" && value == "true") off = true;
      else if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
    }
    // Hidden=true or X-GNOME-Autostart-enabled=false anywhere in the group makes the entry read as
    // empty (off), whatever Exec holds.
    return off ? std::string() : exec;
  }

  Status install(const std::string& command) override {
    // If preparing the directory fails, that failure is returned and nothing is written.
    if (auto st = makeDirsOwnerOnly(dir_); !st) return st;
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tandemly\n"
        "Comment=Shared clipboard for your devices\n"
        "Exec=" + encodeExec(command) + "\n"
        "Icon=tandemly\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // The file is replaced whole, so that an entry switched off by hand
    // (Hidden=true) is switched on again.
    return writeFileOwnerOnly(file(), text);
  }

  Status remove() override {
    std::error_code ec;
    std::filesystem::remove(file(), ec);
    // A file that is already gone counts as removed, so removing a missing entry succeeds.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::system("remove " + file().string(), ec));
    return {};
  }

 private:
  std::filesystem::path file() const { return dir_ / kFileName; }
  std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<LoginEntryStore> platformLoginEntryStore(std::filesystem::path autostartDir) {
  // An empty autostartDir takes the XDG default from the environment as it is when the store is
  // made.
  return std::make_unique<DesktopFileStore>(autostartDir.empty() ? defaultAutostartDir() : std::move(autostartDir));
}

}  // namespace tandemly
