#pragma once
// The application: the sync service behind the window's bridge, running
// until the user (or the system) tells it to stop.
#include <memory>
#include <string>

#include "core/log.h"
#include "service/sync_service.h"
#include "shell/entry.h"
#include "shell/ui_bridge.h"

namespace tandemly {

// "linux" or "windows": the platform text this build announces.
std::string platformName();

// The platform's clipboard when it can be used (an X display is reachable),
// else an in-memory one: the program then runs as a hub, which it logs.
std::shared_ptr<ClipboardBackend> chooseClipboardBackend(const std::shared_ptr<Logger>& log);

// Binds every operation the page may call to the service.
void bindService(UiBridge& bridge, std::shared_ptr<SyncService> service);

// Runs until SIGINT or SIGTERM (the tray's quit, later); returns the exit
// status. Start-up failures ("load config: ...", "clipboard: ...") are
// written to standard error and give 1.
int runApp(const Options& options, std::shared_ptr<Logger> log);

// Blocks the stop signals in the calling thread, so that threads started
// afterwards inherit the mask and waitForStopSignal sees them.
void blockStopSignals();
// Waits for SIGINT or SIGTERM; returns its number.
int waitForStopSignal();

}  // namespace tandemly
