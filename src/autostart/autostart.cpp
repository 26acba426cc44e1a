/*
 * Keeps the login entry in step with this program through a LoginEntryStore: Set installs or
 * removes it, Refresh rewrites an existing entry only when its command differs, and IsOn reports
 * whether any command is stored.
 */
#include "autostart/autostart.h"

namespace tandemly {

Autostart::Autostart(std::unique_ptr<LoginEntryStore> store, std::filesystem::path executable)
    : store_(std::move(store)), executable_(std::move(executable)) {}

Result<std::string> Autostart::expectedCommand() {
  std::filesystem::path exe = executable_;
  if (exe.empty()) {
    auto found = executable();
    if (!found) return fail(found.error());
    exe = *found;
  }
  // For /opt/t/tandemly this gives "/opt/t/tandemly" --hidden, quotes included; the path is put in
  // as it is, without escaping.
  return "\"" + exe.string() + "\" --hidden";
}

Status Autostart::Set(bool on) {
  if (!on) return store_->remove();
  auto command = expectedCommand();
  if (!command) return fail(command.error());
  return store_->install(*command);
}

Status Autostart::Refresh() {
  auto stored = store_->current();
  if (!stored) return fail(stored.error());
  if (stored->empty()) return {};  // the user has not asked for it, or removed it
  auto command = expectedCommand();
  if (!command) return fail(command.error());
  if (*stored == *command) return {};
  return store_->install(*command);
}

Result<bool> Autostart::IsOn() {
  auto stored = store_->current();
  if (!stored) return fail(stored.error());
  return !stored->empty();
}

}  // namespace tandemly
