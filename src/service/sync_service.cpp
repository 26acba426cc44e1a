/*
 * Runs the service. The config, clip history, engine and online set live behind mu_, while the
 * event hooks live behind hookMu_ and are called only from the notification thread. start creates
 * the clipboard, stores the config, starts the notification loop, starts the engine through
 * restart and then starts the clipboard watcher; ServiceShutdown stops the watcher and the
 * notifier before the engine. Local copies arrive through onLocalChange and remote clips through
 * onRemoteClip. Each records history under mu_, releases it, then broadcasts or writes the
 * clipboard and emits an event.
 */
#include "service/sync_service.h"

#include "core/ca_net.h"
#include "core/digest.h"
#include "core/files.h"
#include "image/thumbnail.h"
#include "service/devices.h"

namespace tandemly {

SyncService::SyncService(std::shared_ptr<Logger> log, ServiceEnvironment env)
    : log_(std::move(log)), env_(std::move(env)) {}

// Shutting down in the destructor joins both threads before the members they use are destroyed.
SyncService::~SyncService() { (void)ServiceShutdown(); }

void SyncService::SetOnStateChange(std::function<void(const State&)> hook) {
  std::lock_guard lock(hookMu_);
  onStateChange_ = std::move(hook);
}

void SyncService::SetEventSink(EventSink sink) {
  std::lock_guard lock(hookMu_);
  sink_ = std::move(sink);
}

Status SyncService::ServiceStartup() {
  // An empty configDir means the default location; a failed save after loading is only logged and
  // does not stop startup.
  auto loaded = env_.configDir.empty() ? LoadConfig() : loadConfigAt(env_.configDir / "config.json", unixMillisNow());
  if (!loaded) return failWrap("load config", loaded.error());
  if (!loaded->saved) log_->warn("save config", {{"err", loaded->saved.error()}});
  return start(std::move(loaded->config));
}

Status SyncService::start(Config cfg) {
  auto backend = env_.clipboardBackend ? env_.clipboardBackend() : fail("no clipboard on this system");
  if (!backend) return failWrap("clipboard", backend.error());
  auto clip = Clipboard::NewClipboard(*backend, env_.clipboardClock ? env_.clipboardClock : systemClock());
  if (!clip) return failWrap("clipboard", clip.error());
  std::filesystem::path path = env_.configDir / "config.json";
  if (env_.configDir.empty()) {
    auto found = configPath();
    if (!found) return failWrap("load config", found.error());
    path = *found;
  }
  {
    std::lock_guard lock(mu_);
    cfg_ = std::move(cfg);
    cfgPath_ = std::move(path);
    clip_ = *clip;
    started_ = true;
  }
  // The notification thread starts before restart, whose onPeersChanged emits the first state.
  notifyThread_ = std::jthread([this](std::stop_token stop) { notifyLoop(stop); });

  if (env_.autostart) {
    if (auto st = env_.autostart->Refresh(); !st) log_->warn("autostart refresh", {{"err", st.error()}});
  }
  restart();

  // The watcher gets its own copy of the clipboard pointer and receives imagesEnabled as a
  // callback rather than a value, so SetSyncImages takes effect without a restart.
  watchThread_ = std::jthread([this, clip = *clip](std::stop_token stop) {
    clip->Watch(stop, [this] { return imagesEnabled(); }, [this](Change c) { onLocalChange(std::move(c)); });
  });
  return {};
}

Status SyncService::ServiceShutdown() {
  // The watcher goes first, so no local change arrives while the engine stops.
  watchThread_ = {};  // requests stop and joins
  notifyThread_ = {};
  stop();
  return {};
}

Status SyncService::saveLocked() { return writeFileOwnerOnly(cfgPath_, configJson(cfg_)); }

Config SyncService::snapshotLocked() const {
  Config snap = cfg_;  // the lists are copied with it
  // The environment's loopback and beacon settings go only into this copy for the engine, never
  // into cfg_, and so never into the saved file.
  snap.LoopbackOnly = env_.loopbackOnly;
  snap.BeaconPort = env_.beaconPort;
  snap.BeaconTargets = env_.beaconTargets;
  return snap;
}

void SyncService::restart() {
  // restartMu_ serialises whole restarts so that two callers cannot each start an engine; mu_ is
  // held only for short copies, and StartEngine runs without it.
  std::lock_guard restartLock(restartMu_);
  stop();
  Config snap;
  {
    std::lock_guard lock(mu_);
    snap = snapshotLocked();
  }
  std::shared_ptr<Engine> engine;
  std::string message;
  if (!snap.Enabled) {
    // Off: nothing networked runs.
  } else if (snap.Secret.empty()) {
    message = std::string(kNoGroupKeyHint);
  } else {
    // The callbacks hold a weak pointer, so a call that arrives after the service is gone does
    // nothing; weak_from_this needs the service to be owned by a shared_ptr.
    std::weak_ptr<SyncService> weak = weak_from_this();
    auto started = StartEngine(
        snap, env_.platform, nullptr,
        [weak](const Message& m) {
          if (auto self = weak.lock()) self->onRemoteClip(m);
        },
        [weak] {
          if (auto self = weak.lock()) self->onPeersChanged();
        },
        log_, env_.engineOptions);
    if (started) {
      engine = *started;
      engine->Node->SetImageSource([weak](const std::string& hash) {
        if (auto self = weak.lock()) return self->imageByHash(hash);
        // Without a service the image source answers empty bytes and an empty media type.
        return std::pair<Bytes, std::string>{};
      });
      // The handler calls forgetLocal, not ForgetDevice, so a forget received from the engine is
      // not passed back to it.
      engine->Node->SetForgetHandler([weak](const std::string& id) {
        if (auto self = weak.lock()) (void)self->forgetLocal(id);
      });
    } else {
      message = started.error().text();
    }
  }
  {
    std::lock_guard lock(mu_);
    engine_ = engine;
    err_ = message;
  }
  // Runs even when no engine started, so a state with the new error or hint is emitted.
  onPeersChanged();
}

void SyncService::stop() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    // The engine is swapped out under the lock and stopped outside it, so Stop never runs with mu_
    // held.
    engine.swap(engine_);
  }
  if (engine) engine->Stop();
}

std::shared_ptr<Engine> SyncService::engine() {
  std::lock_guard lock(mu_);
  return engine_;
}

void SyncService::onPeersChanged() {
  {
    std::lock_guard lock(mu_);
    const int64_t now = unixMillisNow();
    std::vector<Peer> peers;
    bool changed = false;
    if (engine_) {
      peers = engine_->Node->Peers();
      // Only peers with an address are remembered. Any change from RememberPeer or trackSeenLocked
      // leads to a single save.
      for (const auto& p : peers)
        if (!p.Addr.empty() && cfg_.RememberPeer({.ID = p.ID, .Name = p.Name, .Addr = p.Addr, .LastSeen = now}))
          changed = true;
    }
    if (trackSeenLocked(cfg_, online_, peers, now)) changed = true;
    if (changed)
      if (auto st = saveLocked(); !st) log_->warn("save known peers", {{"err", st.error()}});
  }
  emitState();
}

State SyncService::stateLocked() {
  State s;
  s.Enabled = cfg_.Enabled;
  s.Running = engine_ != nullptr;
  s.Error = err_;
  s.DeviceName = cfg_.DeviceName;
  s.Port = cfg_.Port;
  s.HasSecret = !cfg_.Secret.empty();
  // A failing autostart query shows as off.
  if (env_.autostart) s.Autostart = env_.autostart->IsOn().value_or(false);
  s.Version = env_.version;
  s.SyncImages = !cfg_.NoImages;
  for (const auto& ip : LocalIPs()) s.Addresses.push_back(joinHostPort(ip.ToString(), cfg_.Port));
  if (engine_) {
    s.Peers = engine_->Node->Peers();
    s.Foreign = engine_->Foreign();
  }
  // Offline devices are the seen devices minus the current peers, so with no engine every seen
  // device is listed as offline.
  s.Offline = offlineDevices(cfg_.SeenDevices, s.Peers);
  return s;
}

State SyncService::GetState() {
  std::lock_guard lock(mu_);
  return stateLocked();
}

Settings SyncService::GetSettings() {
  std::lock_guard lock(mu_);
  return {.DeviceName = cfg_.DeviceName, .Secret = cfg_.Secret, .Port = cfg_.Port, .ManualPeers = cfg_.ManualPeers};
}

Status SyncService::SaveSettings(Settings s) {
  auto checked = checkSettings(std::move(s));
  if (!checked) return fail(checked.error());
  Status saved;
  {
    std::lock_guard lock(mu_);
    cfg_.DeviceName = checked->DeviceName;
    cfg_.Secret = checked->Secret;
    cfg_.Port = checked->Port;
    cfg_.ManualPeers = cleanManualPeers(checked->ManualPeers);
    cfg_.ManualPeersSet = true;
    saved = saveLocked();
  }
  restart();
  return saved;
}

Status SyncService::SetEnabled(bool on) {
  Status saved;
  {
    std::lock_guard lock(mu_);
    cfg_.Enabled = on;
    saved = saveLocked();
  }
  restart();
  return saved;
}

Status SyncService::SetAutostart(bool on) {
  Status st = env_.autostart ? env_.autostart->Set(on) : fail("start at login is not supported here");
  emitState();
  if (!st) {
    log_->error("autostart", {{"enabled", on}, {"err", st.error()}});
    return failWrap("не удалось изменить автозапуск", st.error());
  }
  return {};
}

void SyncService::RefreshUI() {
  emitState();
  emitHistory();
}

void SyncService::notifyLoop(std::stop_token stop) {
  for (;;) {
    auto which = signals_.wait(stop);
    if (which == EventSignals::Which::None) return;
    if (which == EventSignals::Which::History) {
      // State and history are read through the locking getters; the hooks then run under hookMu_
      // alone, never with mu_ held.
      Json data = toJson(GetHistory());
      std::lock_guard lock(hookMu_);
      if (sink_) sink_("history", data);
    } else {
      State s = GetState();
      std::lock_guard lock(hookMu_);
      if (onStateChange_) onStateChange_(s);
      if (sink_) sink_("state", toJson(s));
    }
  }
}

// --- history and the clipboard flow ---

std::vector<HistoryItem> SyncService::GetHistory() {
  std::lock_guard lock(mu_);
  return history_.items();
}

HistoryItem SyncService::newLocalItem() {
  HistoryItem it;
  it.ID = newID();
  it.From = cfg_.DeviceName;
  it.Platform = env_.platform;
  it.Local = true;
  it.Time = unixMillisNow();
  return it;
}

bool SyncService::imagesEnabled() {
  std::lock_guard lock(mu_);
  return !cfg_.NoImages;
}

void SyncService::onLocalChange(Change change) {
  if (!change.Files.empty()) {
    // Offering copied files comes with file transfer; until then they stay local.
    return;
  }
  if (change.Concealed) {
    {
      std::lock_guard lock(mu_);
      HistoryItem* newest = history_.newest();
      // Repeated concealed copies only refresh the time of the newest local secret entry instead
      // of adding a new one each time.
      if (newest && newest->Local && newest->Kind == "secret" && newest->Text == kSecretText) {
        newest->Time = unixMillisNow();
      } else {
        HistoryItem it = newLocalItem();
        it.Kind = "secret";
        it.Text = std::string(kSecretText);
        it.Note = std::string(kSecretNote);
        history_.push(std::move(it));
      }
    }
    emitHistory();
    return;
  }
  if (!change.Image.empty()) {
    onLocalImage(std::move(change));
    return;
  }
  if (change.TooLarge > 0) {
    // Large pictures go out as files once file transfer is there; until
    // then the entry says why nothing was sent.
    {
      std::lock_guard lock(mu_);
      HistoryItem it = newLocalItem();
      // kMaxClipImage divided by 1048576 gives the limit in whole MiB for the note; TooLarge
      // serves as the entry's size.
      it.Note = tooLargeNote(static_cast<int>(kMaxClipImage / 1048576));
      imageItem(it, change.Width, change.Height, change.TooLarge, {});
      history_.push(std::move(it));
    }
    emitHistory();
    return;
  }
  onLocalCopy(change.Text);
}

void SyncService::onLocalCopy(const std::string& text) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    // A copy equal to the newest entry's text adds nothing and is not broadcast.
    if (HistoryItem* newest = history_.newest(); newest && newest->Text == text) return;
    HistoryItem it = newLocalItem();
    it.Text = text;
    history_.push(std::move(it));
    engine = engine_;
  }
  emitHistory();
  if (engine) engine->Node->Broadcast(text);
}

void SyncService::onLocalImage(Change change) {
  // The hash is compared with the newest entry under the lock, and the thumbnail is made with the
  // lock released. A failed thumbnail gives empty bytes, so the entry gets no Thumb.
  const std::string hash = sha256Hex(change.Image);
  {
    std::lock_guard lock(mu_);
    if (HistoryItem* newest = history_.newest(); newest && newest->hash == hash) return;
  }
  Bytes thumb = thumbnail(change.Image).value_or(Bytes{});
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    HistoryItem it = newLocalItem();
    it.hash = hash;
    imageItem(it, change.Width, change.Height, static_cast<int64_t>(change.Image.size()), thumb);
    // The bytes are stored before push so that push counts them in the picture budget, which may
    // drop older pictures.
    history_.keepPicture(it.ID, change.Image);
    history_.push(std::move(it));
    engine = engine_;
  }
  emitHistory();
  if (engine) engine->Node->BroadcastImage(std::move(change.Image), change.Width, change.Height, std::move(thumb));
}

void SyncService::onRemoteClip(const Message& m) {
  if (m.Type == "offer") return;  // offers are listed once file transfer is there
  if (m.Kind == "image") {
    onRemoteImage(m);
    return;
  }
  std::shared_ptr<Clipboard> clip;
  {
    std::lock_guard lock(mu_);
    clip = clip_;
  }
  // The clipboard is written outside mu_, and a failed write is only logged; the entry is added
  // anyway, with Local false.
  if (clip)
    if (auto st = clip->Apply(m.Text); !st) log_->warn("clipboard write failed", {{"err", st.error()}});
  {
    std::lock_guard lock(mu_);
    HistoryItem it;
    it.ID = m.ID;
    it.Text = m.Text;
    it.From = m.Name;
    it.Platform = m.Platform;
    it.Time = m.Time;
    history_.push(std::move(it));
  }
  emitHistory();
}

void SyncService::onRemoteImage(const Message& m) {
  // With pictures off, an incoming image is ignored completely: no clipboard write and no history
  // entry.
  if (!imagesEnabled()) return;
  std::shared_ptr<Clipboard> clip;
  {
    std::lock_guard lock(mu_);
    clip = clip_;
  }
  if (clip)
    if (auto st = clip->ApplyImage(m.Data); !st) log_->warn("clipboard write failed", {{"err", st.error()}});
  // A thumbnail sent by the peer is used as it is; otherwise one is made from the full data.
  Bytes thumb = m.Thumb.empty() ? thumbnail(m.Data).value_or(Bytes{}) : m.Thumb;
  {
    std::lock_guard lock(mu_);
    HistoryItem it;
    it.ID = m.ID;
    it.From = m.Name;
    it.Platform = m.Platform;
    it.Time = m.Time;
    it.hash = m.Hash;
    it.mime = m.Mime;
    imageItem(it, m.Width, m.Height, static_cast<int64_t>(m.Data.size()), thumb);
    history_.keepPicture(it.ID, m.Data);
    history_.push(std::move(it));
  }
  emitHistory();
}

std::pair<Bytes, std::string> SyncService::imageByHash(const std::string& hash) {
  std::lock_guard lock(mu_);
  // Serves the engine's image source: an unknown hash, or a picture whose bytes were dropped,
  // gives an empty pair.
  if (auto found = history_.pictureByHash(hash)) return {std::move(found->bytes), std::move(found->mime)};
  return {};
}

void SyncService::Copy(const std::string& id) {
  std::lock_guard lock(mu_);
  HistoryItem* it = history_.find(id);
  // An unknown ID or a missing clipboard does nothing. Unlike the other paths, the clipboard write
  // here happens with mu_ held.
  if (!it || !clip_) return;
  Status st;
  if (it->Kind == "secret" || it->Kind == "file") {
    return;  // a concealed copy has nothing to copy; files come with file transfer
  } else if (it->Kind == "image") {
    const Bytes* bytes = history_.picture(id);
    // An image whose bytes were dropped by the budget can no longer be copied.
    if (!bytes) return;
    st = clip_->ApplyImage(*bytes);
  } else {
    st = clip_->Apply(it->Text);
  }
  if (!st) log_->warn("clipboard write failed", {{"err", st.error()}});
}

Status SyncService::CopyLocal(const std::string& text) {
  std::shared_ptr<Clipboard> clip;
  {
    std::lock_guard lock(mu_);
    clip = clip_;
  }
  if (!clip) return fail("clipboard is not ready");
  return clip->Apply(text);
}

void SyncService::ClearHistory() {
  {
    std::lock_guard lock(mu_);
    history_.clear();
  }
  emitHistory();
}

Status SyncService::SetSyncImages(bool on) {
  Status saved;
  {
    std::lock_guard lock(mu_);
    // Only state is emitted and the engine is not restarted; the watcher and onRemoteImage read
    // the flag through imagesEnabled.
    cfg_.NoImages = !on;
    saved = saveLocked();
  }
  emitState();
  return saved;
}

// --- devices and the group ---

Status SyncService::forgetLocal(const std::string& id) {
  Status saved;
  {
    std::lock_guard lock(mu_);
    // A device in online_ is left untouched, and the call reports success without saving.
    if (online_.contains(id)) return {};  // a connected device is not forgotten
    forgetDeviceIn(cfg_, id);
    saved = saveLocked();
  }
  emitState();
  return saved;
}

Status SyncService::ForgetDevice(const std::string& id) {
  Status result = forgetLocal(id);
  // The local entry is removed first and then the engine is told, whether or not the local save
  // worked.
  if (auto engine = this->engine()) engine->Node->Forget(id);
  return result;
}

Status SyncService::LeaveGroup() {
  Status saved;
  {
    std::lock_guard lock(mu_);
    // With the key cleared, restart leaves the engine off and shows the no-key hint. Seen devices
    // are cleared; manual peers and remembered addresses stay.
    cfg_.Secret.clear();
    cfg_.SeenDevices.clear();
    saved = saveLocked();
  }
  restart();
  return saved;
}

}  // namespace tandemly
