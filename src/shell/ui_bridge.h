#pragma once
// The bridge between the desktop page and the service: a loopback HTTP
// server that serves the page's files, runs bound operations
// (POST /api/<Method> with a JSON array of arguments) and pushes events over
// a WebSocket (/events) as {"name", "data"}.
//
// Only this machine's own user may drive it: every API call and the event
// socket need the random token made at start (header X-Tandemly-Token; the
// event socket may carry it as ?token= because browsers cannot set headers
// there), the Host header must name a loopback host with the bridge's port,
// and a cross-site Origin is refused.
//
// Thread safety: addMethod before start(); emit() and the accessors from any
// thread. Methods run on a worker pool, several at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/embedded.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"

namespace tandemly {

class UiBridge {
 public:
  // A bound operation: takes the argument array (its size already checked),
  // answers a JSON result or an error whose text the page shows.
  using Method = std::function<Result<Json>(const Json& args)>;

  // assets: the page's files by path ("index.html" is served for "/").
  // port 0 picks a free port.
  UiBridge(std::shared_ptr<Logger> log, std::span<const EmbeddedFile> assets, uint16_t port = 0);
  ~UiBridge();
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;

  void addMethod(std::string name, size_t argCount, Method method);

  // Listens on 127.0.0.1 and serves on its own threads.
  Status start();
  // Closes the listener and every connection; waits for them.
  void stop();

  // Sends {"name": name, "data": data} to every open event socket.
  void emit(std::string_view name, const Json& data);

  uint16_t port() const;
  const std::string& token() const;
  // The page's address with the token in its fragment.
  std::string pageUrl() const;
  // Writes {"port": N, "token": "..."} to dir/"ui.json" (0600), so that a
  // second launch of the program can reach the first.
  Status writeUiFile(const std::filesystem::path& dir) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tandemly
