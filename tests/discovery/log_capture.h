#pragma once
// A logger whose lines a test can read back.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace tandemly::testing {

class LogCapture : public Writer {
 public:
  Status write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing every one of the parts.
  size_t count(std::initializer_list<std::string_view> parts) const {
    size_t n = 0;
    for (const auto& l : lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A Debug-level logger writing to capture.
inline std::shared_ptr<Logger> captureLogger(const std::shared_ptr<LogCapture>& capture) {
  return std::make_shared<Logger>(capture, Level::Debug);
}

}  // namespace tandemly::testing
