#pragma once
// The application service the window talks to. It owns the configuration,
// the clip history and the engine: every change that touches networking
// stops the running engine and starts a new one from a fresh snapshot.
//
// Locks, in this order only: restartMu_, then mu_, then the node's or the
// engine's own. mu_ is never held across disk, network or clipboard work,
// except where noted (Copy writes the clipboard under it), and never while
// an engine starts or stops.
//
// Thread safety: every public operation may be called from any thread,
// several at once.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "autostart/autostart.h"
#include "clipboard/clipboard.h"
#include "core/config.h"
#include "core/engine.h"
#include "core/error.h"
#include "core/log.h"
#include "service/history.h"
#include "service/settings.h"
#include "service/signal_queue.h"
#include "service/state.h"

namespace tandemly {

// What the platform and the command line give the service.
struct ServiceEnvironment {
  std::string platform;  // "linux", "windows": the wire's platform text
  std::string version;
  // Makes the clipboard's backend; its failure stops the start-up.
  std::function<Result<std::shared_ptr<ClipboardBackend>>()> clipboardBackend;
  std::shared_ptr<Autostart> autostart;  // null: start at login unsupported
  // Run-time overrides copied into every configuration snapshot.
  bool loopbackOnly = false;
  int beaconPort = 0;
  std::vector<std::string> beaconTargets;
  EngineOptions engineOptions;
  std::shared_ptr<Clock> clipboardClock;  // null: the system clock
  // Where "config.json" lives; empty: the configuration folder.
  std::filesystem::path configDir;
};

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  using EventSink = std::function<void(std::string_view name, const Json& data)>;

  SyncService(std::shared_ptr<Logger> log, ServiceEnvironment env);
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Called with every state the window gets (the tray's status line).
  void SetOnStateChange(std::function<void(const State&)> hook);
  // Where "state" and "history" events go (the window's page).
  void SetEventSink(EventSink sink);

  // Loads the configuration ("load config: ...") and starts everything.
  Status ServiceStartup();
  // start() with a configuration already loaded; for tests and the above.
  Status start(Config cfg);
  // Ends the background tasks and stops the engine.
  Status ServiceShutdown();

  // Bound operations of the window.
  State GetState();
  Settings GetSettings();
  Status SaveSettings(Settings s);
  Status SetEnabled(bool on);
  Status SetAutostart(bool on);
  void RefreshUI();
  std::vector<HistoryItem> GetHistory();
  void Copy(const std::string& id);
  Status CopyLocal(const std::string& text);
  void ClearHistory();
  Status SetSyncImages(bool on);
  Status ForgetDevice(const std::string& id);
  Status LeaveGroup();
  // Pairing links (pairing.cpp): one per usable address, the primary first.
  Result<std::vector<std::string>> PairingLinks();
  // Takes the link's key, turns synchronisation on, remembers the link's
  // address and restarts; the refusal changes nothing.
  Status JoinLink(std::string_view text);

  // Hooks for the engine and the clipboard (public for tests).
  void onLocalChange(Change change);
  void onRemoteClip(const Message& m);
  void onPeersChanged();
  bool imagesEnabled();
  std::pair<Bytes, std::string> imageByHash(const std::string& hash);
  Status forgetLocal(const std::string& id);

  // The running engine, or null (for tests).
  std::shared_ptr<Engine> engine();

 private:
  void restart();
  void stop();
  void notifyLoop(std::stop_token stop);
  void emitState() { signals_.raiseState(); }
  void emitHistory() { signals_.raiseHistory(); }
  State stateLocked();
  HistoryItem newLocalItem();
  void onLocalCopy(const std::string& text);
  void onLocalImage(Change change);
  void onRemoteImage(const Message& m);
  Config snapshotLocked() const;
  Status saveLocked();

  const std::shared_ptr<Logger> log_;
  const ServiceEnvironment env_;
  EventSignals signals_;

  std::mutex hookMu_;  // guards the two hooks below
  std::function<void(const State&)> onStateChange_;
  EventSink sink_;

  std::mutex restartMu_;
  std::mutex mu_;  // guards everything below
  Config cfg_;
  std::filesystem::path cfgPath_;
  std::shared_ptr<Engine> engine_;
  std::string err_;
  History history_;
  std::set<std::string> online_;
  std::shared_ptr<Clipboard> clip_;
  bool started_ = false;

  std::jthread notifyThread_;
  std::jthread watchThread_;
};

}  // namespace tandemly
