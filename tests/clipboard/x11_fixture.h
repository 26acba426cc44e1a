#pragma once
// A private Xvfb and an X11 backend on it, for one test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "clipboard/x11_backend_x11.h"
#include "x11_display.h"

namespace tandemly::testing {

inline X11Backend::Options x11Options(const std::string& display) {
  X11Backend::Options o;
  o.display = display;
  o.timeout = std::chrono::milliseconds(500);  // keeps the dead-owner cases short
  o.handOverTimeout = std::chrono::seconds(2);
  return o;
}

// Waits, in real time, until the backend's sequence number leaves since.
inline bool awaitSequence(ClipboardBackend& backend, uint32_t since,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (backend.SequenceNumber() == since) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start();
    if (!x) GTEST_SKIP() << "no X server for the X11 clipboard tests: " << x.error().text();
    xvfb_ = std::move(*x);
    backend_ = std::make_shared<X11Backend>(x11Options(display()));
    auto st = backend_->Init();
    ASSERT_TRUE(st) << st.error().text();
  }
  void TearDown() override {
    backend_.reset();  // before its X server goes
    xvfb_.reset();
  }
  const std::string& display() const { return xvfb_->display(); }
  X11Backend& backend() { return *backend_; }

  // Runs copy (another program taking the clipboard) and waits until the
  // backend has counted it.
  template <class Copy>
  void foreignCopy(Copy copy) {
    uint32_t before = backend_->SequenceNumber();
    ASSERT_TRUE(copy());
    ASSERT_TRUE(awaitSequence(*backend_, before)) << "the copy never reached the backend";
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::shared_ptr<X11Backend> backend_;
};

}  // namespace tandemly::testing
