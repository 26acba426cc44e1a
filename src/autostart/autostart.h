#pragma once
// Start at login: one entry in the user's login list that starts this
// program hidden. On Windows a string value "Tandemly" under the current
// user's Run key; on Linux ~/.config/autostart/tandemly.desktop.
//
// The entry counts as on exactly when it exists and names a non-empty
// command, whatever program that is. Not thread-safe; the service
// serialises calls.
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace tandemly {

// Where the entry is kept: the platform's store, or a fake in tests.
class LoginEntryStore {
 public:
  virtual ~LoginEntryStore() = default;
  // The entry's command, empty when there is none (or it is switched off).
  virtual Result<std::string> current() = 0;
  virtual Status install(const std::string& command) = 0;
  // Removing an entry that does not exist succeeds.
  virtual Status remove() = 0;
};

class Autostart {
 public:
  // executable is the program path to enter; empty means the running
  // program's own path (see executable()).
  Autostart(std::unique_ptr<LoginEntryStore> store, std::filesystem::path executable = {});

  // on: enter this program; off: remove the entry.
  Status Set(bool on);
  // Rewrites an existing entry that names another command (the program was
  // moved); leaves a missing entry missing.
  Status Refresh();
  // True when an entry exists.
  Result<bool> IsOn();

  // The command the entry holds: the quoted path, a blank, "--hidden".
  Result<std::string> expectedCommand();

 private:
  std::unique_ptr<LoginEntryStore> store_;
  std::filesystem::path executable_;
};

// The running program's path with links resolved (the unresolved path when
// resolving fails).
Result<std::filesystem::path> executable();

// The platform's store: the Run key on Windows; the desktop file in
// autostartDir (empty: $XDG_CONFIG_HOME/autostart or ~/.config/autostart)
// on Linux.
std::unique_ptr<LoginEntryStore> platformLoginEntryStore(std::filesystem::path autostartDir = {});

}  // namespace tandemly
