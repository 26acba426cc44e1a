#include "clipboard/promise_window_win32.h"

#include <chrono>
#include <future>

#include "clipboard/utf16.h"

namespace tandemly {

namespace {

constexpr wchar_t kClassName[] = L"TandemlyClipboardPromise";
constexpr size_t kCallRoom = 4;
constexpr auto kAnswerWithin = std::chrono::seconds(5);

// One operation's answer, kept alive by both sides: a late answer after the
// caller gave up lands here and is dropped.
struct Reply {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Status> status;
};

void setMark(std::string_view name, const Bytes& value) {
  UINT id = registeredFormat(name);
  if (id == 0) return;
  UniqueGlobal block = globalFromBytes(value);
  if (!block.get()) return;
  if (SetClipboardData(id, block.get())) block.release();
}

}  // namespace

PromiseWindow::~PromiseWindow() {
  if (!thread_.joinable()) return;
  if (hwnd_) {
    // Destroying the window ends its message loop; it must happen on its thread.
    run([this]() -> Status {
      DestroyWindow(hwnd_);
      PostQuitMessage(0);
      return {};
    });
  }
  thread_.join();
}

Status PromiseWindow::start() {
  std::call_once(once_, [this] {
    std::promise<Status> created;
    auto answer = created.get_future();
    thread_ = std::thread([this, &created] { threadMain(created); });
    Status st = answer.get();
    if (!st) err_ = st.error();
  });
  if (err_) return fail(*err_);
  return {};
}

void PromiseWindow::threadMain(std::promise<Status>& created) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &PromiseWindow::wndProc;
  wc.hInstance = module;
  wc.lpszClassName = kClassName;
  // A second backend in the same process finds the class registered already.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    created.set_value(fail(lastWin32Error("RegisterClassExW")));
    return;
  }
  HWND hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (!hwnd) {
    created.set_value(fail(lastWin32Error("CreateWindowExW")));
    return;
  }
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  hwnd_ = hwnd;
  created.set_value(Status{});
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

Status PromiseWindow::run(std::function<Status()> op) {
  if (auto st = start(); !st) return st;
  auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  auto reply = std::make_shared<Reply>();
  {
    std::unique_lock lock(callsMu_);
    // The queue is full only while a render blocks the window; do not wait
    // for it longer than for the answer.
    if (!callsChanged_.wait_until(lock, deadline, [&] { return calls_.size() < kCallRoom; }))
      return fail("clipboard window does not respond");
    calls_.push_back([op = std::move(op), reply] {
      Status st = op();
      std::lock_guard g(reply->mu);
      reply->status = std::move(st);
      reply->done.notify_all();
    });
  }
  PostMessageW(hwnd_, WM_APP, 0, 0);
  std::unique_lock lock(reply->mu);
  if (!reply->done.wait_until(lock, deadline, [&] { return reply->status.has_value(); }))
    return fail("clipboard window does not respond");
  return *reply->status;
}

void PromiseWindow::runWaitingCalls() {
  std::deque<std::function<void()>> waiting;
  {
    std::lock_guard g(callsMu_);
    waiting.swap(calls_);
  }
  callsChanged_.notify_all();
  for (auto& call : waiting) call();
}

LRESULT CALLBACK PromiseWindow::wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<PromiseWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_RENDERFORMAT:
      self->render(UINT(wParam));
      return 0;
    case WM_DESTROYCLIPBOARD:
      // Another program took the clipboard.
      self->book_.Clear();
      return 0;
    case WM_RENDERALLFORMATS:
      // Promises are not rendered when the window goes away: fetching every
      // file at exit could take minutes. They leave with the program.
      return 0;
    case WM_APP:
      self->runWaitingCalls();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

Status PromiseWindow::PromiseFiles(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  if (promises.empty()) return {};
  // The operation may outlive this call (the caller gives up after 5 s), so
  // it owns its arguments.
  auto args = std::make_shared<std::pair<std::vector<FilePromise>, std::function<void()>>>(std::move(promises),
                                                                                         std::move(markOwnWrite));
  return run([this, args] { return putPromises(std::move(args->first), std::move(args->second)); });
}

Status PromiseWindow::putPromises(std::vector<FilePromise> promises, std::function<void()> markOwnWrite) {
  ScopedClipboard clipboard(hwnd_);
  if (!clipboard.isOpen()) return fail(clipboard.openError());
  // Emptying makes this window the clipboard's owner.
  EmptyClipboard();
  bool picture = offersPicture(promises);
  book_.Put(std::move(promises), markOwnWrite);
  SetClipboardData(CF_HDROP, nullptr);
  if (picture) SetClipboardData(CF_DIBV5, nullptr);
  for (const auto& mark : promiseMarks()) setMark(mark.name, mark.value);
  if (markOwnWrite) markOwnWrite();
  return {};
}

void PromiseWindow::render(UINT format) {
  std::vector<FilePromise> promises = book_.Current();
  if (promises.empty()) return;
  if (format != CF_HDROP && format != CF_DIBV5) return;
  std::string requester = clipboardRequester();
  auto paths = fetchPromises(promises, requester);
  // A failed fetch leaves the paste empty; the promise stays for another try.
  if (!paths) return;
  UniqueGlobal block;
  if (format == CF_HDROP) {
    block = dropFilesGlobal(*paths);
  } else {
    auto picture = readPictureFile(paths->front());
    if (!picture) return;
    auto dib = dibGlobal(*picture);
    if (!dib) return;
    block = std::move(*dib);
  }
  if (!block.get()) return;
  // The system opened the clipboard for the paste; no OpenClipboard here.
  if (!SetClipboardData(format, block.get())) return;
  block.release();
  book_.NoteOwnWrite();
}

UniqueGlobal dropFilesGlobal(const std::vector<std::string>& paths) { return globalFromBytes(dropFiles(paths)); }

std::string clipboardRequester() {
  HWND window = GetOpenClipboardWindow();
  if (!window) return std::string(kUnknownRequester);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return std::string(kUnknownRequester);
  std::string byId = "процесс " + std::to_string(pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return byId;
  wchar_t buffer[260];
  DWORD size = 260;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  CloseHandle(process);
  if (!ok) return byId;
  std::u16string path(reinterpret_cast<const char16_t*>(buffer), size);
  auto slash = path.find_last_of(u"\\/");
  return utf16ToUtf8(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

}  // namespace tandemly
