// Login entry on Windows: the value "Tandemly" under the current user's Run key.
#include <windows.h>

#include <string>

#include "autostart/autostart.h"

namespace tandemly {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Tandemly";

// Wraps a Win32 status code in the system error category, so the message is the system's text for
// that code. executable() also passes GetLastError codes through here.
Error registryError(const char* op, LONG code) {
  return Error::system(op, std::error_code(static_cast<int>(code), std::system_category()));
}

// The first call, with a null output, asks for the number of UTF-16 units and the second fills
// them. The length is passed explicitly, so no terminator is converted and the result holds no
// trailing NUL. An empty input returns early, because a zero-length conversion is reported as a
// failure.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Same two-call scheme as widen, in the other direction: the first call sizes the UTF-8 buffer and
// the second fills it.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Closes the key when it goes out of scope.
class Key {
 public:
  // h_ stays null when the open or create failed, so only a handle that was really obtained is
  // closed.
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Hands the handle's address to the open or create call. Each Key is filled once; a second open
  // would overwrite h_ without closing it.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

class RunKeyStore : public LoginEntryStore {
 public:
  // A missing key or value gives an empty string rather than an error, so "no entry" and "entry"
  // are both ordinary results. The first query learns the type and byte size, and the second reads
  // the data.
  Result<std::string> current() override {
    Key key;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out());
    if (rc == ERROR_FILE_NOT_FOUND) return std::string();
    if (rc != ERROR_SUCCESS) return fail(registryError("open Run key", rc));
    DWORD type = 0, size = 0;
    rc = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::string();
    if (rc != ERROR_SUCCESS) return fail(registryError("read Run value", rc));
    // Only REG_SZ is accepted; any other type is reported with its numeric type code.
    if (type != REG_SZ) return fail("read Run value: unexpected value type " + std::to_string(type));
    // One unit more than the stored size, so a value saved without a terminating NUL still ends in
    // one. For example, 10 bytes gives 5 + 1 = 6 units.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    rc = RegQueryValueExW(key.get(), kValueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != ERROR_SUCCESS) return fail(registryError("read Run value", rc));
    // The second query sets size to the bytes actually written, and wcsnlen cuts at the first NUL
    // within them. For example, "ab\0" is 6 bytes, so 3 units are searched and the length is 2.
    data.resize(wcsnlen(data.c_str(), size / sizeof(wchar_t)));
    return narrow(data);
  }

  Status install(const std::string& command) override {
    Key key;
    // Opens the Run key, or creates it if absent; an existing value is overwritten.
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return fail(registryError("open Run key", rc));
    std::wstring data = widen(command);
    // The byte count includes the terminator: "ab" is 3 units, so 6 bytes are written.
    rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(registryError("write Run value", rc));
    return {};
  }

  // A missing key or a missing value both count as success, so removing twice is not an error.
  Status remove() override {
    Key key;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return fail(registryError("open Run key", rc));
    rc = RegDeleteValueW(key.get(), kValueName);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(registryError("delete Run value", rc));
    return {};
  }
};

}  // namespace

// The buffer starts at MAX_PATH and doubles while GetModuleFileNameW fills it completely, since a
// result equal to the size means the path was cut. For example, a 300-character path gives n ==
// 260, the buffer grows to 520, then n is 300 and the loop stops.
Result<std::filesystem::path> executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(registryError("executable", static_cast<LONG>(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::filesystem::path path(buf);
  std::error_code ec;
  // canonical resolves links and relative parts; if that fails, the unresolved module path is
  // returned instead of an error.
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved;
}

// The store holds no state; each of its calls reopens the Run key.
std::unique_ptr<LoginEntryStore> platformLoginEntryStore(std::filesystem::path) {
  return std::make_unique<RunKeyStore>();
}

}  // namespace tandemly
