// app.h brings Asio, which must include winsock2.h before windows.h does.
#include "shell/app.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace tandemly {

std::string platformName() { return "windows"; }

namespace {
std::mutex stopMu;
std::condition_variable stopCv;
int stopSignal = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
  {
    std::lock_guard lock(stopMu);
    // Adds one so that CTRL_C_EVENT, whose value is zero, still differs from the zero meaning no
    // event has arrived.
    stopSignal = static_cast<int>(event) + 1;
  }
  stopCv.notify_all();
  // TRUE marks the event handled, so the system does not pass it on to its default handler.
  return TRUE;
}
}  // namespace

void blockStopSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int waitForStopSignal() {
  std::unique_lock lock(stopMu);
  // The predicate also covers an event that arrived before the wait began.
  stopCv.wait(lock, [] { return stopSignal != 0; });
  return stopSignal;
}

}  // namespace tandemly
