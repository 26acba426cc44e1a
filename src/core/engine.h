#pragma once
// Everything that runs while synchronisation is on: the group cipher and
// certificate authority, the node with its peers, and the HTTPS server
// that every computer and phone of the group talks to. Built from one
// configuration snapshot by StartEngine, torn down by Stop; an engine is
// never restarted.
//
// Thread safety: Stop may be called from any thread but the engine's own
// (it waits for them).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/dialer.h"
#include "core/discovery.h"
#include "core/discovery_runner.h"
#include "core/error.h"
#include "core/file_transfer.h"
#include "core/log.h"
#include "core/message.h"
#include "core/node.h"

namespace tandemly {

class HttpHandler;
class EngineRuntime;

inline constexpr std::chrono::milliseconds kServerGrace{2000};

// Test hooks at the edges; the program uses the defaults.
struct EngineOptions {
  NodeTimings timings;
  DialerTimings dialer;
  int threads = 4;  // service hooks may block, so a few threads serve the network
  TransferOptions transfer;
  DiscoveryOptions discovery;
};

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The mesh node; the service calls it directly.
  std::shared_ptr<tandemly::Node> Node;

  // Cancels the background tasks, shuts the HTTPS server down with a
  // 2-second grace, stops the node and waits for every task the engine
  // started. Further calls do nothing.
  void Stop();

  // The TCP port the server listens on (the configured one, or the one the
  // system chose for port 0).
  int Port() const { return port_; }

  // Starts a dial loop for addr ("host:port") unless it has one; id is the
  // device expected there, or empty when not yet known. Cheap and safe to
  // call again and from any thread (discovery calls it for each sighting).
  void startDialer(std::string addr, std::string id);

  // Downloads blob (size bytes) from the computer owner into dest,
  // resuming from dest + ".part"; progress gets the bytes in the file after
  // every chunk. Blocks the calling thread, which must not be one of the
  // engine's, until done or stop is requested.
  Status FetchBlob(std::stop_token stop, const std::string& owner, const std::string& blob, int64_t size,
                   FetchProgress progress, const std::filesystem::path& dest);
  // Receives finished uploads from phones; replaceable at any time.
  void SetUploadHandler(UploadHandler handler);

  // Devices of other groups seen on the network, sorted by name.
  std::vector<ForeignDevice> Foreign();

  // The dial loops' busy set: claim answers false when another loop is
  // dialling deviceID right now, else marks it until release.
  bool claim(const std::string& deviceID);
  void release(const std::string& deviceID);

 private:
  friend Result<std::shared_ptr<Engine>> StartEngine(const Config&, std::string, std::shared_ptr<const HttpHandler>,
                                                     ClipHandler, std::function<void()>, std::shared_ptr<Logger>,
                                                     EngineOptions);
  Engine();

  // Runs task under the engine's cancellation scope and wait group; false
  // once the engine is stopping.
  bool spawn(std::function<boost::asio::awaitable<void>()> task);
  boost::asio::awaitable<void> dialLoop(std::string addr, std::string id);

  Config cfg_;  // the snapshot; read by discovery and the dial loops
  std::shared_ptr<Logger> log_;
  std::function<void()> onPeers_;
  std::unique_ptr<EngineRuntime> rt_;
  std::shared_ptr<FileTransfer> transfer_;  // "/blob/" and "/upload/"
  int port_ = 0;
  std::mutex stopMu_;
  bool stopped_ = false;

  DialerTimings dialTimings_;
  std::unique_ptr<Discovery> discovery_;  // where mDNS and beacon sightings go
  std::unique_ptr<DiscoveryRunner> discoveryRunner_;  // feeds discovery_, so declared after it
  std::mutex mu_;                         // guards dialing_ and busy_; never held while calling out
  std::set<std::string> dialing_;         // addresses that have (or had) a dial loop
  std::set<std::string> busy_;            // devices some loop is dialling right now
};

// Starts the engine: cipher, certificate authority ("certificate: ..."),
// listener ("port N: ..."), node and HTTPS server with its routes; phoneApp
// (may be null) serves everything no other route takes.
Result<std::shared_ptr<Engine>> StartEngine(const Config& snapshot, std::string platform,
                                            std::shared_ptr<const HttpHandler> phoneApp, ClipHandler onClip,
                                            std::function<void()> onPeers, std::shared_ptr<Logger> log,
                                            EngineOptions options = {});

}  // namespace tandemly
