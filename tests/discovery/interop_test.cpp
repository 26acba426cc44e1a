// Our advertisement and browser against independent mDNS implementations,
// inside network namespaces of our own: python3-zeroconf (no daemon) and
// avahi-daemon with its command-line tools on a private D-Bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "discovery/netns_node.h"
#include "support/netns.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using testing::NetnsLab;
using testing::NetnsNode;

// The helper script lies in the source tree under TANDEMLY_SOURCE_DIR. It either browses for a
// service or registers one with python3-zeroconf.
const std::string kPeerScript = std::string(TANDEMLY_SOURCE_DIR) + "/tests/discovery/zeroconf_peer.py";

// A child process with its output in a file; terminated on destruction.
class Child {
 public:
  // The child sends stdout and stderr to the output file, adds the env entries, and execs argv[0]
  // searched on PATH; a failed exec exits with 127. A failed fork leaves pid_ at -1, so stop()
  // does nothing.
  Child(const std::vector<std::string>& argv, std::filesystem::path out, std::vector<std::string> env = {})
      : out_(std::move(out)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  // Sends SIGTERM, then polls 50 times 100 ms (about 5 s) for an exit before SIGKILL and a
  // blocking wait, so no zombie is left. Resetting pid_ makes the destructor's second call a
  // no-op.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reads the file as it stands now; callers poll it while the child is still writing.
  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// A folder under /tmp (unix socket paths must stay short), removed at the end.
class ShortTempDir {
 public:
  ShortTempDir() {
    // mkdtemp fills in the XXXXXX in this local array, so the result is copied into path_ before
    // the array goes away.
    char tmpl[] = "/tmp/tdm-disc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ShortTempDir() {
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }

 private:
  std::filesystem::path path_;
};

// Each test gets two hosts; without root or iproute2 every test here is skipped.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = NetnsLab::Make(2, &why);
    if (!lab_) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << why;
  }
  std::unique_ptr<NetnsLab> lab_;
  ShortTempDir tmp_;
};

// Turns the beacon off so that only mDNS can find peers, and fixes the host label so the
// advertised host name is known.
DiscoveryOptions mdnsOnly(std::string host) {
  DiscoveryOptions o;
  o.beacon = false;
  o.hostLabel = std::move(host);
  return o;
}

bool havePythonZeroconf() { return NetnsLab::sh("/usr/bin/python3 -c 'import zeroconf'") == 0; }

// Host 0 advertises while the script on host 1 browses for 15 s; only its first output line is
// parsed as JSON. The instance is named by the device id and resolves only to host 0's IPv4
// address, with TXT strings in id, name, group order.
TEST_F(Interop, ZeroconfBrowsesOurAdvertisement) {
  if (!havePythonZeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "0011223344556677", 47001, mdnsOnly("host0"));
  ASSERT_TRUE(a.runner->advertising());
  std::string out;
  int rc = lab_->shIn(1, "/usr/bin/python3 " + kPeerScript + " browse _tandemly._tcp.local. 15", &out);
  ASSERT_EQ(rc, 0) << out;
  auto j = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(j["name"], "aaaaaaaaaaaaaaaa._tandemly._tcp.local.");
  EXPECT_EQ(j["port"], 47001);
  EXPECT_EQ(j["addresses"], nlohmann::json::array({lab_->ip(0)}));
  EXPECT_EQ(j["txt"], nlohmann::json::array({"id=aaaaaaaaaaaaaaaa", "name=name-aaaa", "group=0011223344556677"}));
}

TEST_F(Interop, OurBrowserFindsAZeroconfService) {
  if (!havePythonZeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  // ip netns exec puts the zeroconf peer in host 1, registering host 1's address and port 47777.
  // Our host-0 node must dial exactly that address and id within 20 s.
  Child peer({"ip", "netns", "exec", lab_->ns(1), "/usr/bin/python3", kPeerScript, "register", "_tandemly._tcp.local.",
              "ffffffffffffffff", "pyhost", lab_->ip(1), "47777", "id=ffffffffffffffff", "name=py", "group=g1"},
             tmp_ / "zeroconf.log");
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "g1", 47001, mdnsOnly("host0"));
  EXPECT_TRUE(a.waitForDial(lab_->ip(1) + ":47777", "ffffffffffffffff", 20s)) << peer.output();
}

// avahi-daemon inside host i on a private system bus.
class Avahi {
 public:
  // Writes a bus config that listens on a socket in the short temp folder and allows everything,
  // plus an avahi config limited to IPv4 on eth0 with extra records off. dbus-daemon then starts
  // outside the namespaces, and avahi-daemon starts inside the host only once the bus socket
  // appears within 5 s. ready_ becomes true only when avahi logs a completed startup within 10 s.
  // Any earlier return leaves it false.
  Avahi(const NetnsLab& lab, int host, const ShortTempDir& tmp) : tmp_(tmp) {
    bus_ = "unix:path=" + (tmp / "bus").string();
    {
      std::ofstream(tmp / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>)" << bus_ << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
)";
      std::ofstream(tmp / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\n"
                                           "enable-dbus=yes\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    dbus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (tmp / "bus.conf").string()},
        tmp / "dbus.log");
    if (!NetnsNode::waitUntil([&] { return std::filesystem::exists(tmp / "bus"); }, 5s)) return;
    // The daemon's pid file and socket go to a folder of its own mount
    // namespace (ip netns exec makes one), so runs do not collide.
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", lab.ns(host), "sh", "-c",
                                 "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                                 "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " +
                                     (tmp / "avahi.conf").string()},
        tmp / "avahi.log", std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_});
    ready_ = NetnsNode::waitUntil(
        [&] { return daemon_->output().find("Server startup complete") != std::string::npos; }, 10s);
  }
  bool ready() const { return ready_; }
  // Shows avahi's log once it was started, otherwise the bus daemon's, for skip and failure
  // messages.
  std::string log() const { return daemon_ ? daemon_->output() : dbus_->output(); }
  // A command with the bus in its environment.
  std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + bus_ + " "; }
  // The same variable as a list, for Child's environment.
  std::vector<std::string> envList() const { return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}; }

 private:
  // A reference: the ShortTempDir passed in must outlive this object.
  const ShortTempDir& tmp_;
  std::string bus_;
  std::unique_ptr<Child> dbus_;
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
};

// True only if the daemons and both avahi tools are all on PATH.
bool haveAvahi() {
  return NetnsLab::sh("command -v avahi-daemon && command -v avahi-browse && command -v avahi-publish && "
                      "command -v dbus-daemon") == 0;
}

TEST_F(Interop, AvahiOnTheSameHostSharesThePortAndSeesUs) {
  if (!haveAvahi()) GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is not installed";
  Avahi avahi(*lab_, 0, tmp_);
  if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not start here: " << avahi.log();

  // Our responder binds 5353 beside the running daemon on host 0.
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "0011223344556677", 47001, mdnsOnly("host0"));
  ASSERT_TRUE(a.runner->advertising()) << ::testing::PrintToString(a.capture->lines());

  std::string line;
  // -r resolves, -p prints lines split by ';' and -t exits after the cache dump. Resolved lines
  // start with "=;", and the last one naming our id is kept.
  ASSERT_TRUE(NetnsNode::waitUntil(
      [&] {
        std::string out;
        NetnsLab::sh(avahi.env() + "avahi-browse -rpt _tandemly._tcp", &out);
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
          if (l.starts_with("=;") && l.find("aaaaaaaaaaaaaaaa") != std::string::npos) line = l;
        return !line.empty();
      },
      20s))
      << avahi.log();
  // =;eth0;IPv4;<instance>;_tandemly._tcp;local;<host>;<address>;<port>;<txt>
  EXPECT_NE(line.find(";host0.local;" + lab_->ip(0) + ";47001;"), std::string::npos) << line;
  for (const char* t : {"\"id=aaaaaaaaaaaaaaaa\"", "\"name=name-aaaa\"", "\"group=0011223344556677\""})
    EXPECT_NE(line.find(t), std::string::npos) << line;
}

TEST_F(Interop, OurBrowserFindsAnAvahiService) {
  if (!haveAvahi()) GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is not installed";
  Avahi avahi(*lab_, 1, tmp_);
  if (!avahi.ready()) GTEST_SKIP() << "avahi-daemon did not start here: " << avahi.log();
  // Registers through the daemon on host 1 over the private bus. A node on host 0 must dial host
  // 1's address on 47778 with the published id.
  Child publish({"avahi-publish", "-s", "ffffffffffffffff", "_tandemly._tcp", "47778", "id=ffffffffffffffff",
                 "name=avahi peer", "group=g1"},
                tmp_ / "publish.log", avahi.envList());
  NetnsNode a(*lab_, 0, "aaaaaaaaaaaaaaaa", "g1", 47001, mdnsOnly("host0"));
  EXPECT_TRUE(a.waitForDial(lab_->ip(1) + ":47778", "ffffffffffffffff", 20s)) << publish.output() << avahi.log();
  // And our browser beside the daemon on its own host finds it as well.
  NetnsNode b(*lab_, 1, "bbbbbbbbbbbbbbbb", "g1", 47002, mdnsOnly("host1"));
  EXPECT_TRUE(b.waitForDial(lab_->ip(1) + ":47778", "ffffffffffffffff", 20s)) << avahi.log();
}

}  // namespace
}  // namespace tandemly
