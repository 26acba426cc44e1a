// Two computers as a new user sets them up, played on one machine: two
// programs, each with its own configuration folder and its own private X
// server, the same group key, each told the other's address by hand, and
// everything on loopback. Copies are made and pasted with xclip, as another
// program on the desktop would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "clipboard/test_pictures.h"
#include "clipboard/x11_display.h"
#include "core/files.h"
#include "core/json.h"
#include "support/ports.h"
#include "support/spawn.h"
#include "support/temp_dir.h"


namespace tandemly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// A copy must reach the other computer within this time once both are
// connected.
constexpr auto kDelivery = 1000ms;
// Longer than the watcher's polling and settling together: a copy written
// back by mistake would have shown up by then.
constexpr auto kEchoWindow = 1500ms;

// One running program with its own folder and display, driven through the
// window's bridge like the page would.
class Computer {
 public:
  Computer(std::string name, std::string deviceId, std::string display)
      : name_(std::move(name)), id_(std::move(deviceId)), display_(std::move(display)), port_(testing::freeTcpPort()) {}

  ~Computer() { stop(); }

  const std::string& id() const { return id_; }
  const std::string& display() const { return display_; }
  int port() const { return port_; }
  std::string output() const { return readFile(home_ / "out.txt").value_or("") + "\n--- log ---\n" + log(); }
  std::string log() const { return readFile(home_ / "tandemly.log").value_or(""); }

  // Writes the configuration a new user would end up with and starts the
  // program headless, loopback only, with a beacon port of its own so that
  // the two meet only through the typed address.
  void start(const std::string& groupKey, const std::string& peerAddr) {
    Json config = Json::object();
    config["deviceId"] = id_;
    config["deviceName"] = name_;
    config["secret"] = groupKey;
    config["port"] = port_;
    config["enabled"] = true;
    config["manualPeers"] = Json::array({peerAddr});
    ASSERT_TRUE(writeFileOwnerOnly(home_ / "config.json", config.dump(2)));

    std::string prog = std::string(TANDEMLY_BINARY_DIR) + "/tandemly";
    pid_ = testing::spawnWithOutput(
        {prog, "--headless", "--loopback-only", "--beacon-port", std::to_string(testing::freeUdpPort())},
        home_ / "out.txt", {"TANDEMLY_HOME=" + home_.path().string(), "DISPLAY=" + display_});
    ASSERT_GT(pid_, 0) << "cannot start " << prog;

    // The bridge's address and token, once it listens.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      auto ui = readFile(home_ / "ui.json");
      if (!ui) continue;
      auto j = parseJson(*ui);
      if (!j || !j->contains("port") || !j->contains("token")) continue;
      uiPort_ = (*j)["port"].get<int>();
      token_ = (*j)["token"].get<std::string>();
      return;
    }
    FAIL() << name_ << " did not open its bridge:\n" << output();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  // POST /api/<method> on the bridge; the JSON answer, or an error.
  Result<Json> call(const std::string& method, const std::string& args = "[]") {
    try {
      asio::io_context io;
      beast::tcp_stream s(io);
      s.expires_after(10s);
      s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(uiPort_)));
      http::request<http::string_body> req{http::verb::post, "/api/" + method, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(uiPort_));
      req.set("X-Tandemly-Token", token_);
      req.set(http::field::content_type, "application/json");
      req.body() = args;
      req.prepare_payload();
      http::write(s, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(s, buf, res);
      if (res.result() != http::status::ok) return fail(method + ": " + std::to_string(res.result_int()) + " " + res.body());
      return parseJson(res.body());
    } catch (const std::exception& e) {
      return fail(method + ": " + e.what());
    }
  }

  // True once the bridge lists the device with that ID among the peers.
  bool connectedTo(const std::string& peerId) {
    auto state = call("GetState");
    if (!state) return false;
    for (const auto& p : (*state)["peers"])
      if (p.value("id", "") == peerId) return true;
    return false;
  }

  Json history() {
    auto h = call("GetHistory");
    return h ? *h : Json::array();
  }

 private:
  std::string name_, id_, display_;
  int port_;
  TempDir home_;
  pid_t pid_ = 0;
  int uiPort_ = 0;
  std::string token_;
};

// Entries of a history of the given kind ("" for text).
std::vector<Json> entriesOf(const Json& history, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : history)
    if (e.value("kind", "") == kind) out.push_back(e);
  return out;
}

// Polls xclip on a display until it pastes something that satisfies want;
// the time it took, or none after the limit.
template <typename Want>
std::optional<Clock::duration> pasteWithin(const std::string& display, const std::string& target,
                                           Clock::time_point since, Clock::duration limit, Want want,
                                           std::string* last = nullptr) {
  while (Clock::now() - since < limit) {
    auto got = testing::xclipPaste(display, target, 2s);
    if (got && want(*got)) return Clock::now() - since;
    if (got && last) *last = *got;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// The targets xclip's own selection offers, to tell whether the owner of
// the clipboard changed behind the user's back.
std::string targetsOf(const std::string& display) { return testing::xclipPaste(display, "TARGETS").value_or("<none>"); }

class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(TANDEMLY_BINARY_DIR) + "/tandemly"))
      GTEST_SKIP() << "the program is not built";
    auto x1 = testing::Xvfb::Start(), x2 = testing::Xvfb::Start();
    if (!x1 || !x2) GTEST_SKIP() << (x1 ? x2.error() : x1.error()).text();
    xvfb1 = std::move(*x1);
    xvfb2 = std::move(*x2);
    first = std::make_unique<Computer>("first", "0011223344556601", xvfb1->display());
    second = std::make_unique<Computer>("second", "0011223344556602", xvfb2->display());
    const std::string key = "our household key " + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(first->start(key, "127.0.0.1:" + std::to_string(second->port())));
    ASSERT_NO_FATAL_FAILURE(second->start(key, "127.0.0.1:" + std::to_string(first->port())));

    // A generous bound for meeting: dial loops back off after a refusal.
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !(first->connectedTo(second->id()) && second->connectedTo(first->id())))
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(first->connectedTo(second->id()) && second->connectedTo(first->id()))
        << "not connected\n=== first ===\n" << first->output() << "\n=== second ===\n" << second->output();
  }

  void TearDown() override {
    if (HasFailure() && first && second)
      std::cerr << "=== first ===\n" << first->output() << "\n=== second ===\n" << second->output() << "\n";
    // The programs go before their X servers.
    first.reset();
    second.reset();
  }

  std::unique_ptr<testing::Xvfb> xvfb1, xvfb2;
  std::unique_ptr<Computer> first, second;
};

TEST_F(TwoComputers, ACopyArrivesOnTheOtherWithinASecondAndDoesNotComeBack) {
  // Text: copied on the first, pasted on the second.
  const std::string text = "Встреча в 19:00, код двери 4711 — "
                           "a text with\nlines and \"quotes\"";
  auto copied = Clock::now();
  ASSERT_TRUE(testing::xclipCopy(first->display(), text));
  std::string seen;
  auto took = pasteWithin(second->display(), "UTF8_STRING", copied, 5s,
                          [&](const std::string& got) { return got == text; }, &seen);
  ASSERT_TRUE(took) << "the text did not arrive; last paste: " << seen;
  EXPECT_LE(*took, kDelivery) << "text took " << std::chrono::duration<double, std::milli>(*took).count() << " ms";
  std::cerr << "text arrived after " << std::chrono::duration<double, std::milli>(*took).count() << " ms\n";

  // Nothing comes back: the first keeps xclip as the owner and one local
  // entry; the second has the one entry from the first and sent nothing.
  const std::string ownerTargets = targetsOf(first->display());
  std::this_thread::sleep_for(kEchoWindow);
  EXPECT_EQ(targetsOf(first->display()), ownerTargets);
  EXPECT_EQ(testing::xclipPaste(first->display()).value_or(""), text);
  auto texts1 = entriesOf(first->history(), ""), texts2 = entriesOf(second->history(), "");
  ASSERT_EQ(texts1.size(), 1u) << first->history().dump(1);
  EXPECT_EQ(texts1[0]["text"], text);
  EXPECT_EQ(texts1[0]["local"], true);
  ASSERT_EQ(texts2.size(), 1u) << second->history().dump(1);
  EXPECT_EQ(texts2[0]["text"], text);
  EXPECT_EQ(texts2[0]["local"], false);
  EXPECT_EQ(texts2[0]["from"], "first");

  // A picture with transparent columns, as image/png.
  const Picture picture = testing::testPicture(333, 217, 9);
  const Bytes png = testing::pngOf(picture);
  copied = Clock::now();
  ASSERT_TRUE(testing::xclipCopy(first->display(), std::string(png.begin(), png.end()), "image/png"));
  std::string pastedPng;
  took = pasteWithin(second->display(), "image/png", copied, 5s, [&](const std::string& got) {
    pastedPng = got;
    return looksLikePNG(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
  });
  ASSERT_TRUE(took) << "the picture did not arrive";
  EXPECT_LE(*took, kDelivery) << "picture took " << std::chrono::duration<double, std::milli>(*took).count() << " ms";
  std::cerr << "picture arrived after " << std::chrono::duration<double, std::milli>(*took).count() << " ms\n";
  auto decoded = decodePNG(std::span(reinterpret_cast<const uint8_t*>(pastedPng.data()), pastedPng.size()));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->width, picture.width);
  EXPECT_EQ(decoded->height, picture.height);
  EXPECT_TRUE(decoded->pixels == picture.pixels) << "the pixels changed on the way";

  const std::string pictureOwner = targetsOf(first->display());
  std::this_thread::sleep_for(kEchoWindow);
  EXPECT_EQ(targetsOf(first->display()), pictureOwner);
  EXPECT_EQ(testing::xclipPaste(first->display(), "image/png").value_or(""), std::string(png.begin(), png.end()));
  auto images1 = entriesOf(first->history(), "image"), images2 = entriesOf(second->history(), "image");
  ASSERT_EQ(images1.size(), 1u) << first->history().dump(1);
  EXPECT_EQ(images1[0]["local"], true);
  EXPECT_EQ(images1[0]["width"], picture.width);
  ASSERT_EQ(images2.size(), 1u) << second->history().dump(1);
  EXPECT_EQ(images2[0]["local"], false);
  EXPECT_EQ(images2[0]["height"], picture.height);
  EXPECT_THAT(images2[0].value("thumb", ""), ::testing::StartsWith("data:image/jpeg;base64,"));
  // Neither side took the other's write for a copy of its own.
  EXPECT_EQ(first->history().size(), 2u);
  EXPECT_EQ(second->history().size(), 2u);

  // The way back still works: the second's own writes are not mistaken for
  // the user's, but the user's next copy there is.
  const std::string reply = "answer from the second computer";
  copied = Clock::now();
  ASSERT_TRUE(testing::xclipCopy(second->display(), reply));
  took = pasteWithin(first->display(), "UTF8_STRING", copied, 5s, [&](const std::string& got) { return got == reply; });
  ASSERT_TRUE(took) << "the reply did not arrive";
  EXPECT_LE(*took, kDelivery);
}

}  // namespace
}  // namespace tandemly
