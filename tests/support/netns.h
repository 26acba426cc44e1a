#pragma once
// A small network of our own for tests across hosts: one namespace holding
// a bridge, and host namespaces joined to it by veth pairs. Each host has
// eth0 with 10.77.0.<n>/24 (n = index + 1) and a default route through it
// (without one the limited broadcast and the primary-address lookup fail
// with "network unreachable"). Broadcast and multicast travel between the
// hosts and nowhere else.
//
// Namespace names carry a random suffix so that parallel runs do not
// collide; the destructor deletes every namespace it made (their veths go
// with them). Needs root and iproute2; Make() says why when it cannot.
//
// A thread enters a host with Enter (setns on /var/run/netns/<name>);
// sockets keep the namespace they were made in, and threads started while
// inside inherit it, so several "hosts" can run in one test process.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tandemly::testing {

class NetnsLab {
 public:
  // Runs a shell command; returns its exit status and appends its output.
  static int sh(const std::string& cmd, std::string* output = nullptr) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::array<char, 512> buf;
    size_t n;
    while ((n = ::fread(buf.data(), 1, buf.size(), p)) > 0)
      if (output) output->append(buf.data(), n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // hosts namespaces joined by one bridge; on failure *why says what went
  // wrong and nothing is left behind.
  static std::unique_ptr<NetnsLab> Make(int hosts, std::string* why) {
    std::unique_ptr<NetnsLab> lab(new NetnsLab());
    std::random_device rd;
    char sfx[8];
    std::snprintf(sfx, sizeof sfx, "%06x", rd() & 0xFFFFFF);
    lab->suffix_ = sfx;
    std::string out;
    auto step = [&](const std::string& cmd) {
      if (sh(cmd, &out) == 0) return true;
      *why = cmd + ": " + out;
      return false;
    };
    if (::geteuid() != 0) {
      *why = "not root";
      return nullptr;
    }
    std::string br = lab->bridgeNs();
    if (!step("ip netns add " + br)) return nullptr;
    lab->made_.push_back(br);
    if (!step("ip -n " + br + " link set lo up") || !step("ip -n " + br + " link add br0 type bridge") ||
        !step("ip -n " + br + " link set br0 up"))
      return nullptr;
    for (int i = 0; i < hosts; ++i) {
      std::string ns = lab->ns(i);
      std::string vh = "vh" + std::to_string(i) + lab->suffix_;
      std::string vb = "vb" + std::to_string(i) + lab->suffix_;
      if (!step("ip netns add " + ns)) return nullptr;
      lab->made_.push_back(ns);
      if (!step("ip link add " + vh + " type veth peer name " + vb)) return nullptr;
      // Until both ends moved, the pair lives in our own namespace.
      if (!step("ip link set " + vh + " netns " + ns) || !step("ip link set " + vb + " netns " + br)) {
        sh("ip link del " + vh);
        sh("ip link del " + vb);
        return nullptr;
      }
      if (!step("ip -n " + br + " link set " + vb + " master br0 up") ||
          !step("ip -n " + ns + " link set lo up") || !step("ip -n " + ns + " link set " + vh + " name eth0") ||
          !step("ip -n " + ns + " addr add " + lab->ip(i) + "/24 brd + dev eth0") ||
          !step("ip -n " + ns + " link set eth0 up") || !step("ip -n " + ns + " route add default dev eth0"))
        return nullptr;
    }
    return lab;
  }

  ~NetnsLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  std::string ns(int i) const { return "tdm" + suffix_ + "-h" + std::to_string(i); }
  std::string bridgeNs() const { return "tdm" + suffix_ + "-br"; }
  std::string ip(int i) const { return "10.77.0." + std::to_string(i + 1); }
  // Runs a shell command inside host i.
  int shIn(int i, const std::string& cmd, std::string* output = nullptr) const {
    return sh("ip netns exec " + ns(i) + " " + cmd, output);
  }

  // The calling thread is inside host i while this lives.
  class Enter {
   public:
    Enter(const NetnsLab& lab, int i) {
      old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int fd = ::open(("/var/run/netns/" + lab.ns(i)).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = old_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
    }
    ~Enter() {
      if (old_ >= 0) {
        if (ok_) (void)::setns(old_, CLONE_NEWNET);
        ::close(old_);
      }
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return ok_; }

   private:
    int old_ = -1;
    bool ok_ = false;
  };

 private:
  NetnsLab() = default;
  std::string suffix_;
  std::vector<std::string> made_;
};

}  // namespace tandemly::testing
