// Windows: a named pipe per identity. Its access list names the user alone,
// FILE_FLAG_FIRST_PIPE_INSTANCE makes the first creator the first instance,
// and remote clients are refused. The pipe ends with its process, so nothing
// stale can block a start.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/single_instance.h"

namespace tandemly {

namespace {

// Total time askFirstInstance keeps retrying the open in 50 ms steps: it gives up once waited
// reaches 3000, after 60 sleeps and 61 attempts.
constexpr DWORD kConnectPatienceMs = 3000;
// readLine fails with "line too long" after this many bytes without a newline, so a peer that
// never ends its line cannot make the buffer grow without bound.
constexpr DWORD kMaxLine = 4096;

// Converts UTF-8 to UTF-16 in two passes: the first call only measures the result and the second
// fills a string of that size. Empty input returns before either call, so they are never asked to
// convert zero bytes.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Reads GetLastError, so it must run straight after the failing call, before any other API call
// can overwrite the code.
Error lastError(std::string_view op) {
  return Error::system(op, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  // The source is left holding INVALID_HANDLE_VALUE, so only one object ever closes a given
  // handle.
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~Handle() { reset(); }
  // Both INVALID_HANDLE_VALUE and nullptr count as empty: rawToken starts as nullptr, while
  // CreateFileW and CreateNamedPipeW report failure with INVALID_HANDLE_VALUE.
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A security descriptor that grants the current user, and nobody else,
// full access. Freed with LocalFree.
Result<PSECURITY_DESCRIPTOR> userOnlyDescriptor() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return fail(lastError("open process token"));
  Handle token(rawToken);
  DWORD size = 0;
  // This first call passes no buffer and only learns the needed size, so its failure is expected
  // and ignored; the second call does the real read.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return fail(lastError("token user"));
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  LPWSTR sid = nullptr;
  // The SID is turned into text so that it can be placed into the SDDL string, and that text is
  // freed as soon as the string is built.
  if (!ConvertSidToStringSidW(user->User.Sid, &sid)) return fail(lastError("user sid"));
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail(lastError("security descriptor"));
  // The caller owns the descriptor and must LocalFree it; createPipe does this once the pipe has
  // been created.
  return sd;
}

// Builds a new user-only descriptor for each pipe instance. With first set, creation fails if any
// instance of the name already exists, which is how the claim is decided; serve passes false when
// it makes later instances.
Result<Handle> createPipe(const std::wstring& name, bool first) {
  auto sd = userOnlyDescriptor();
  if (!sd) return fail(sd.error());
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = *sd;
  sa.bInheritHandle = FALSE;
  DWORD openMode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  // Unlimited instances let serve create the next instance while the old handle is still open. The
  // mode is byte-oriented and blocking.
  HANDLE h = CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 512, 512, 0, &sa);
  // The error is saved before LocalFree and restored afterwards, so lastError reports the
  // CreateNamedPipeW failure rather than whatever LocalFree left behind.
  DWORD err = GetLastError();
  LocalFree(*sd);
  if (h == INVALID_HANDLE_VALUE) {
    SetLastError(err);
    return fail(lastError("create pipe"));
  }
  return Handle(h);
}

// WriteFile may write fewer bytes than it was asked to, so the loop advances past what was written
// and tries again. An empty view succeeds without any call.
Status writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return fail(lastError("write"));
    data.remove_prefix(written);
  }
  return {};
}

// Reads one byte at a time so that nothing beyond the newline is consumed, and returns the line
// without its '\n': "ab\n" yields "ab". Zero bytes read means the peer closed, which is an error.
Result<std::string> readLine(HANDLE h) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxLine) {
    DWORD got = 0;
    if (!ReadFile(h, &c, 1, &got, nullptr)) return fail(lastError("read"));
    if (got == 0) return fail("connection closed");
    if (c == '\n') return line;
    line.push_back(c);
  }
  return fail("line too long");
}

// Answers second launches on a background thread that owns the current pipe instance. The first
// instance is moved into the thread's lambda.
class WindowsInstanceGuard final : public InstanceGuard {
 public:
  WindowsInstanceGuard(std::wstring name, Handle first, std::shared_ptr<Logger> log)
      : name_(std::move(name)), log_(std::move(log)) {
    // The thread starts in the constructor body, so every member, mu_ and handler_ included,
    // already exists before serve can touch it.
    thread_ = std::thread([this, pipe = std::move(first)]() mutable { serve(std::move(pipe)); });
  }

  // stopping_ is set before the wake connection is made, so serve sees it right after
  // ConnectNamedPipe returns. The wake handle stays open until after the join; if CreateFileW
  // fails, the Handle is simply empty.
  ~WindowsInstanceGuard() override {
    stopping_ = true;
    // Wakes the waiting ConnectNamedPipe by connecting once ourselves.
    Handle wake(CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (thread_.joinable()) thread_.join();
  }

  // The handler can be set or replaced at any time. Until one is set, answer replies with an empty
  // page.
  void OnSecondLaunch(ShowHandler handler) override {
    std::lock_guard g(mu_);
    handler_ = std::move(handler);
  }

 private:
  // Serves one client per pipe instance. ERROR_PIPE_CONNECTED means a client connected between
  // creation and ConnectNamedPipe, and that counts as connected. Moving next into pipe closes the
  // old instance only after its replacement exists. If the replacement cannot be created, the
  // thread logs and ends, and the destructor still joins it.
  void serve(Handle pipe) {
    while (!stopping_) {
      BOOL connected = ConnectNamedPipe(pipe.get(), nullptr) ? TRUE : (GetLastError() == ERROR_PIPE_CONNECTED);
      // A wake from the destructor ends the loop without answering or creating another instance.
      if (stopping_) return;
      if (connected) answer(pipe.get());
      DisconnectNamedPipe(pipe.get());
      auto next = createPipe(name_, false);
      if (!next) {
        log_->error("single instance", {{"err", next.error()}});
        return;
      }
      pipe = std::move(*next);
    }
  }

  // readLine strips the newline, so it is added back before the request is compared. A failed or
  // unknown request gets no reply and the client sees the connection close. The handler runs under
  // mu_, so OnSecondLaunch cannot swap it mid-call. FlushFileBuffers waits until the client has
  // read the answer, because DisconnectNamedPipe would drop unread data.
  void answer(HANDLE h) {
    auto request = readLine(h);
    if (!request || *request + "\n" != kShowRequest) {
      // When request holds a value, this branch was reached because the text did not match.
      log_->warn("second launch refused", {{"err", request ? std::string("unknown request") : request.error().text()}});
      return;
    }
    log_->info("second launch", {{"request", "show"}});
    std::string page;
    {
      std::lock_guard g(mu_);
      if (handler_) page = handler_();
    }
    (void)writeAll(h, std::string(kShownAnswer) + page + "\n");
    FlushFileBuffers(h);
  }

  const std::wstring name_;
  const std::shared_ptr<Logger> log_;
  // Atomic because the destructor writes it on another thread while serve reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  ShowHandler handler_;
};

// ERROR_PIPE_BUSY and ERROR_FILE_NOT_FOUND are treated as passing states and retried; any other
// error, or running out of patience, fails at once. The client switches its handle to byte read
// mode, sends the request and expects one line that starts with kShownAnswer. The rest of that
// line is returned as the page.
Result<std::string> askFirstInstance(const std::wstring& name) {
  Handle pipe;
  DWORD waited = 0;
  for (;;) {
    pipe = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe) break;
    DWORD err = GetLastError();
    if ((err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) || waited >= kConnectPatienceMs)
      return fail(lastError("open pipe"));
    Sleep(50);
    waited += 50;
  }
  DWORD mode = PIPE_READMODE_BYTE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  if (auto st = writeAll(pipe.get(), kShowRequest); !st) return fail(st.error());
  auto line = readLine(pipe.get());
  if (!line) return failWrap("no answer", line.error());
  if (!line->starts_with(kShownAnswer)) return fail("unexpected answer");
  return line->substr(kShownAnswer.size());
}

}  // namespace

Result<std::string> singleInstanceAddress(const std::string& id) {
  // Pipe names may be 256 characters long, the prefix included.
  return "\\\\.\\pipe\\" + instanceFileName(id, 200);
}

// Three outcomes are possible. Creating the first instance wins the claim and starts a guard.
// ERROR_ACCESS_DENIED means the name is held, so the running instance is asked for its page and
// handedOver is set. Any other error is logged and a default InstanceClaim is returned instead of
// a failure.
Result<InstanceClaim> ClaimSingleInstance(const std::string& id, std::shared_ptr<Logger> log) {
  auto where = singleInstanceAddress(id);
  if (!where) return fail(where.error());
  const std::wstring name = widen(*where);
  auto first = createPipe(name, true);
  if (first) return InstanceClaim{.guard = std::make_unique<WindowsInstanceGuard>(name, std::move(*first), log),
                                  .handedOver = false,
                                  .firstPage = {}};
  // Taken: a pipe of this name exists, so an instance runs.
  if (first.error().code().value() == ERROR_ACCESS_DENIED) {
    auto page = askFirstInstance(name);
    if (!page) return failWrap("another instance runs but did not answer", page.error());
    return InstanceClaim{.guard = nullptr, .handedOver = true, .firstPage = std::move(*page)};
  }
  log->warn("single instance", {{"err", first.error()}});
  return InstanceClaim{};
}

}  // namespace tandemly
