/*
 * Puts SIGINT and SIGTERM into one signal set, so they can be blocked before threads start and
 * then collected synchronously by sigwait.
 */
#include <signal.h>

#include "shell/app.h"

namespace tandemly {

std::string platformName() { return "linux"; }

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  // sigwait reports failure as a nonzero return, so the loop retries until it delivers a signal.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace tandemly
