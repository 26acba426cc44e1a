#pragma once
// Delayed rendering of promised files: when a program pastes, the files are
// fetched (a download may take minutes) on this thread of its own, while the
// event loop goes on answering other requests. Renders run one at a time, in
// order, so a second paste during a download waits for it and finds the
// files fetched.
//
// Thread safety: Render and Stop may be called from any thread.
#include <xcb/xcb.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/x11_connection_x11.h"
#include "clipboard/x11_offer_x11.h"
#include "core/error.h"

namespace tandemly {

class X11PromiseRenderer {
 public:
  explicit X11PromiseRenderer(std::shared_ptr<X11Connection> x);
  ~X11PromiseRenderer();  // Stop

  // Renders targets of offer for the program that owns requestor, then
  // calls done with the outcome (the first failure), on this thread.
  void Render(std::shared_ptr<X11Offer> offer, std::vector<xcb_atom_t> targets, xcb_window_t requestor,
              std::function<void(Status)> done);
  // Waits for the render that runs now; renders still queued end with an
  // error. Idempotent.
  void Stop();

 private:
  struct Job {
    std::shared_ptr<X11Offer> offer;
    std::vector<xcb_atom_t> targets;
    xcb_window_t requestor;
    std::function<void(Status)> done;
  };
  void run(std::stop_token stop);

  const std::shared_ptr<X11Connection> x_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::jthread thread_;
};

// The name of the program that owns window: its _NET_WM_PID, else the
// process id the X server knows for its client (X-Resource), then the
// executable's file name; "процесс <pid>" when the process cannot be read,
// kUnknownRequester without a process id.
std::string requesterName(X11Connection& x, xcb_window_t window);

// The file name of a local process's executable, else its command name;
// none when neither can be read.
std::optional<std::string> processName(uint32_t pid);

}  // namespace tandemly
