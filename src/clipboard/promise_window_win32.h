#pragma once
// The hidden window that owns the clipboard while files are promised on it.
// Windows asks the clipboard owner's window for delayed data
// (WM_RENDERFORMAT) when a program pastes, so everything that touches the
// clipboard as owner runs on this window's thread: PromiseFiles through the
// call queue and WM_APP, rendering through WM_RENDERFORMAT.
//
// Thread safety: PromiseFiles may be called from any thread. A render blocks
// the window's thread for as long as the fetches take; promises put
// meanwhile fail after 5 seconds.
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/promise.h"
#include "clipboard/win32_access_win32.h"
#include "core/error.h"

namespace tandemly {

class PromiseWindow {
 public:
  PromiseWindow() = default;
  // Ends the window's thread; waits for a render that is still running.
  ~PromiseWindow();
  PromiseWindow(const PromiseWindow&) = delete;
  PromiseWindow& operator=(const PromiseWindow&) = delete;

  // Replaces the clipboard's content with the promises (non-empty) and their
  // marks; markOwnWrite is called after the put and after each render.
  Status PromiseFiles(std::vector<FilePromise> promises, std::function<void()> markOwnWrite);

 private:
  // Creates the window and its thread on first use; a failure is kept and
  // returned by every later call.
  Status start();
  void threadMain(std::promise<Status>& created);
  // Runs op on the window's thread; waits for its answer up to 5 seconds.
  Status run(std::function<Status()> op);
  void runWaitingCalls();
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void render(UINT format);
  Status putPromises(std::vector<FilePromise> promises, std::function<void()> markOwnWrite);

  std::once_flag once_;
  HWND hwnd_ = nullptr;
  std::optional<Error> err_;
  std::thread thread_;

  std::mutex callsMu_;
  std::condition_variable callsChanged_;
  std::deque<std::function<void()>> calls_;  // room for kCallRoom

  PromiseBook book_;  // current promises and their owner
};

// The file name of the program that has the clipboard open to paste, or
// "неизвестная программа"; "процесс <pid>" when its process cannot be asked.
std::string clipboardRequester();

// The CF_HDROP block for paths; null on failure.
UniqueGlobal dropFilesGlobal(const std::vector<std::string>& paths);

}  // namespace tandemly
