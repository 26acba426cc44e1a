/*
 * Runs promised-file renders on one worker thread and names the program that asked for them.
 * Render queues a job under mu_ and wakes the worker; run takes jobs one at a time, calls the
 * offer's Render for each target in order, and passes the outcome to done on the worker thread.
 * Stop sets stopped_ and takes the queued jobs under the same lock, then stops and joins the
 * thread and fails the dropped jobs. requesterName finds the pid from _NET_WM_PID or X-Resource,
 * and processName reads its name from /proc.
 */
#include "clipboard/x11_promise_renderer_x11.h"

#include <xcb/res.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "clipboard/promise.h"

namespace tandemly {

// thread_ is declared last, so x_, mu_, cv_ and jobs_ already exist when run starts.
X11PromiseRenderer::X11PromiseRenderer(std::shared_ptr<X11Connection> x)
    : x_(std::move(x)), thread_([this](std::stop_token stop) { run(stop); }) {}

X11PromiseRenderer::~X11PromiseRenderer() { Stop(); }

void X11PromiseRenderer::Render(std::shared_ptr<X11Offer> offer, std::vector<xcb_atom_t> targets,
                                xcb_window_t requestor, std::function<void(Status)> done) {
  {
    std::lock_guard g(mu_);
    // stopped_ is checked under the lock Stop takes, so each job is either queued before Stop
    // empties the queue or refused here, and never lost.
    if (!stopped_) {
      jobs_.push_back({std::move(offer), std::move(targets), requestor, std::move(done)});
      cv_.notify_all();
      return;
    }
  }
  // done runs outside the lock, so it may call Render again without deadlock.
  done(fail("x11: the clipboard is closing"));
}

void X11PromiseRenderer::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(jobs_);
  }
  // request_stop wakes the wait in run; a render already running is not interrupted, and join
  // waits for it to finish.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  for (auto& job : dropped) job.done(fail("x11: the clipboard is closing"));
}

void X11PromiseRenderer::run(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // The queue is empty once stopped_ is set, so after a stop request the predicate is false
      // and the wait returns false.
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::optional<std::string> requester;
    // The name is looked up at most once per job, and only if some Render asks for it; every
    // target of the job shares it.
    auto name = [&] {
      if (!requester) requester = requesterName(*x_, job.requestor);
      return *requester;
    };
    Status outcome;
    for (xcb_atom_t target : job.targets) {
      outcome = job.offer->Render(target, name);
      // Stops at the first failure, which is what done receives; with no targets, done gets a
      // default-built Status.
      if (!outcome) break;
    }
    job.done(outcome);
  }
}

std::optional<std::string> processName(uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(base + "/exe", ec);
  if (!ec && exe.has_filename()) {
    std::string name = exe.filename().string();
    // A replaced executable reads "name (deleted)".
    if (auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
    return name;
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

namespace {

// _NET_WM_PID counts only as one 32-bit CARDINAL, and a pid of 0 is rejected.
std::optional<uint32_t> windowPid(X11Connection& x, xcb_window_t window) {
  if (auto p = x.GetProperty(window, x.Atom("_NET_WM_PID"), false, 4);
      p && p->type == XCB_ATOM_CARDINAL && p->format == 32 && p->bytes.size() == 4) {
    uint32_t pid;
    std::memcpy(&pid, p->bytes.data(), 4);
    if (pid != 0) return pid;
  }
  if (!x.hasResourceExtension()) return std::nullopt;
  // Programs without _NET_WM_PID (command-line tools, most often): the
  // server knows the process of a local client.
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  XReply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(x.get(), xcb_res_query_client_ids(x.get(), 1, &spec), nullptr));
  if (!reply) return std::nullopt;
  // Takes the first returned id that carries the local-client-pid mask and at least one value.
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

}  // namespace

std::string requesterName(X11Connection& x, xcb_window_t window) {
  auto pid = windowPid(x, window);
  if (!pid) return std::string(kUnknownRequester);
  if (auto name = processName(*pid)) return *name;
  return "процесс " + std::to_string(*pid);
}

}  // namespace tandemly
