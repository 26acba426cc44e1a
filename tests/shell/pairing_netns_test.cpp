// A new user's script on two computers (network namespaces of our own,
// joined by a bridge): read "ui.json", ask the first program for its
// pairing links, hand one to the second program, whose key is empty, and
// both list each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "support/netns.h"
#include "support/spawn.h"
#include "support/temp_dir.h"


namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::NetnsLab;
using testing::TempDir;

// The program inside host i of the lab, headless, with its own home.
class HostProgram {
 public:
  HostProgram(const NetnsLab& lab, int host, const std::filesystem::path& home) : home_(home) {
    std::string prog = std::string(TANDEMLY_BINARY_DIR) + "/tandemly";
    std::string out = (home / "out.txt").string();
    std::vector<std::string> args = {"ip", "netns", "exec", lab.ns(host), "env", "-u", "DISPLAY", "-u",
                                     "XDG_RUNTIME_DIR", "TANDEMLY_HOME=" + home.string(), prog, "--headless"};
    pid_ = testing::spawnWithOutput(std::move(args), out);
  }
  ~HostProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // The bridge's port and token, once the program has written them.
  bool readUi() {
    for (int i = 0; i < 1500 && port_ == 0; ++i) {
      if (auto text = readFile(home_ / "ui.json")) {
        auto j = parseJson(*text);
        if (j && j->contains("port") && j->contains("token")) {
          port_ = (*j)["port"].get<int>();
          token_ = (*j)["token"].get<std::string>();
          break;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return port_ != 0;
  }
  std::string output() const { return readFile(home_ / "out.txt").value_or(""); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

class PairingAcrossHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NetnsLab::Make(2, &why);
    if (!lab_) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << why;
    if (NetnsLab::sh("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  }

  // POST /api/<method> with curl inside the host, as a script would.
  Result<Json> call(int host, const HostProgram& p, const std::string& method, const Json& args) {
    auto body = dir_.path() / ("body-" + std::to_string(++calls_) + ".json");
    std::ofstream(body) << dumpCompact(args);
    std::string out;
    int rc = lab_->shIn(host, "curl -sS --fail-with-body -H 'X-Tandemly-Token: " + p.token() +
                                  "' -H 'Content-Type: application/json' --data-binary @" + body.string() +
                                  " http://127.0.0.1:" + std::to_string(p.port()) + "/api/" + method,
                        &out);
    if (rc != 0) return fail(method + ": " + out);
    auto j = parseJson(out);
    if (!j) return fail(method + ": not JSON: " + out);
    return *j;
  }

  static bool lists(const Json& state, const std::string& name) {
    if (!state.contains("peers")) return false;
    for (const auto& p : state["peers"])
      if (p.value("name", "") == name) return true;
    return false;
  }

  TempDir dir_;
  int calls_ = 0;
  std::unique_ptr<NetnsLab> lab_;
};

TEST_F(PairingAcrossHosts, ALinkFromOneComputerJoinsTheOther) {
  // A key and a name with spaces and Cyrillic letters travel in the link.
  const std::string key = "ключ нашей группы 42";
  auto home1 = dir_.path() / "first", home2 = dir_.path() / "second";
  std::filesystem::create_directories(home1);
  std::filesystem::create_directories(home2);
  ASSERT_TRUE(writeFileOwnerOnly(home1 / "config.json", R"({"deviceId":"00000000000000f1","deviceName":"Первый ПК","secret":")" +
                                                            key + R"(","enabled":true})"));
  ASSERT_TRUE(writeFileOwnerOnly(home2 / "config.json", R"({"deviceId":"00000000000000f2","deviceName":"second"})"));
  HostProgram first(*lab_, 0, home1), second(*lab_, 1, home2);
  ASSERT_TRUE(first.readUi()) << first.output();
  ASSERT_TRUE(second.readUi()) << second.output();

  auto links = call(0, first, "PairingLinks", Json::array());
  ASSERT_TRUE(links) << links.error().text();
  ASSERT_TRUE(links->is_array() && !links->empty()) << links->dump();
  std::string link = (*links)[0].get<std::string>();
  EXPECT_NE(link.find(lab_->ip(0)), std::string::npos) << link;  // the primary address first

  auto joined = call(1, second, "JoinLink", Json::array({"  " + link + "\n"}));
  ASSERT_TRUE(joined) << joined.error().text();

  bool both = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !both && std::chrono::steady_clock::now() < end;) {
    auto s1 = call(0, first, "GetState", Json::array());
    auto s2 = call(1, second, "GetState", Json::array());
    both = s1 && s2 && lists(*s1, "second") && lists(*s2, "Первый ПК");
    if (!both) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(both) << first.output() << second.output();
  auto settings = call(1, second, "GetSettings", Json::array());
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->value("secret", ""), key);  // the key survived both layers intact
}

}  // namespace
}  // namespace tandemly
