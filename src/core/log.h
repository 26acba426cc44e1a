#pragma once
// The one structured logger of the process. Each record is one text line of
// key=value pairs: time (local, RFC 3339 with milliseconds), level, msg, then
// the record's attributes. Values holding blanks, quotes, "=", control
// characters or invalid UTF-8 are quoted with escapes; the empty value is "".
//
// Thread safety: Logger may be used from any thread; it serialises its writes.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandemly {

// A byte sink. write() writes all of bytes or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Writes to a file descriptor; closes it on destruction when it owns it.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  Status write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Passes bytes on and reports success whatever the wrapped writer answers.
class BestEffort : public Writer {
 public:
  explicit BestEffort(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  Status write(std::string_view bytes) override;

 private:
  std::shared_ptr<Writer> w_;
};

// Writes to each target in order; stops at and reports the first failure.
class FanOut : public Writer {
 public:
  explicit FanOut(std::vector<std::shared_ptr<Writer>> targets) : targets_(std::move(targets)) {}
  Status write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> targets_;
};

std::shared_ptr<Writer> stderrWriter();

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view levelName(Level level);

// One key=value pair of a record; the value is rendered when the pair is made.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Attr(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(value) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
  Attr(std::string_view key, const Error& value) : key_(key), value_(value.text()) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view key, T value) : key_(key), value_(std::to_string(value)) {}
  Attr(std::string_view key, std::chrono::milliseconds value);

  std::string_view key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string_view key_;
  std::string value_;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(std::shared_ptr<Writer> out, Level minLevel = Level::Info, Clock clock = {});

  bool enabled(Level level) const { return level >= minLevel_; }
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  // The line that log() writes, without writing it.
  std::string format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  std::shared_ptr<Writer> out_;
  Level minLevel_;
  Clock clock_;
  std::mutex mu_;
};

// Appends value to out, quoted and escaped when the log line form needs it.
void appendLogValue(std::string& out, std::string_view value);

// Local time in RFC 3339 form: "2026-12-16T08:36:28.123+01:00" with
// fractionDigits 3, "...:28Z" with 0 and a zero offset.
std::string rfc3339Local(std::chrono::system_clock::time_point t, int fractionDigits);

// Broken-down local time of t; *utcOffsetSeconds (when given) gets the
// offset of local time from UTC at t.
std::tm localTime(std::time_t t, long* utcOffsetSeconds);

// The plain logger: "2026/12/16 08:36:28 text" on standard error.
void plainLog(std::string_view text);

// Sends crash reports (fatal signals, std::terminate) to fd as well as to
// standard error. fd must stay open for the life of the process.
void directCrashReports(int fd);

}  // namespace tandemly
