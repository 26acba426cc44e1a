/*
 * Assembles and tears down one running engine. StartEngine derives the cipher and group CA from
 * the secret, opens the listener, and builds the node, discovery, file transfer and router. It
 * then starts the HTTPS server and the io_context threads, and only after that starts discovery
 * and the dial loops for configured peers. EngineRuntime owns the io_context, threads, CA, server
 * and task wait group. Stop reverses the start: cancel tasks, stop discovery, shut down the
 * server, stop the node, wait for tasks, join the threads.
 */
#include "core/engine.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "core/ca.h"
#include "core/cipher.h"
#include "core/engine_routes.h"
#include "core/engine_tasks.h"
#include "core/http.h"
#include "core/http_server.h"
#include "core/https_client.h"
#include "core/router.h"

namespace tandemly {

// The engine's threads and the objects that run on them. Declaration
// order matters: the io_context is destroyed last.
class EngineRuntime {
 public:
  explicit EngineRuntime(std::shared_ptr<Logger> log) : tasks(std::move(log)) {}

  net::io_context io;
  // Keeps io.run() from returning while the queue is momentarily empty; halt resets it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<certAuthority> ca;
  std::shared_ptr<HttpServer> server;
  EngineTasks tasks;  // the wait group of discovery, the beacon and the dial loops

  void run(int n) {
    work.emplace(io.get_executor());
    // At least one thread runs even when n is zero or negative.
    for (int i = 0; i < std::max(1, n); i++) threads.emplace_back([this] { io.run(); });
  }

  // Ends the threads; what is still queued is dropped with the io_context.
  void halt() {
    // Releasing the guard and stopping the context make every io.run() return, so each join below
    // completes.
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }

  ~EngineRuntime() { halt(); }
};

namespace {

// Every local address, both families where the system has IPv6; only
// 127.0.0.1 when running on loopback.
Result<tcp::acceptor> listen(net::io_context& io, const Config& c) {
  auto port = static_cast<unsigned short>(c.Port);
  if (c.LoopbackOnly) return listenTcp(io.get_executor(), {net::ip::address_v4::loopback(), port});
  auto dual = listenTcp(io.get_executor(), {net::ip::address_v6::any(), port});
  // The IPv6 wildcard is tried first; only address_family_not_supported falls back to the IPv4
  // wildcard, and any other failure is returned.
  if (dual || dual.error().code() != std::errc::address_family_not_supported) return dual;
  return listenTcp(io.get_executor(), {net::ip::address_v4::any(), port});
}

}  // namespace

Engine::Engine() = default;

Engine::~Engine() { Stop(); }

Result<std::shared_ptr<Engine>> StartEngine(const Config& snapshot, std::string platform,
                                            std::shared_ptr<const HttpHandler> phoneApp, ClipHandler onClip,
                                            std::function<void()> onPeers, std::shared_ptr<Logger> log,
                                            EngineOptions options) {
  auto cipher = NewCipher(snapshot.Secret);
  if (!cipher) return std::unexpected(cipher.error());
  auto ca = loadGroupCA(**cipher);
  if (!ca) return failWrap("certificate", ca.error());

  // Every early return below destroys e, whose destructor calls Stop; with stopped_ set, Stop
  // returns before touching rt_->server, which is still null.
  std::shared_ptr<Engine> e(new Engine());
  e->stopped_ = true;  // nothing to stop until the start is through
  e->cfg_ = snapshot;
  e->log_ = log;
  e->onPeers_ = onPeers;
  e->rt_ = std::make_unique<EngineRuntime>(log);
  auto& rt = *e->rt_;
  rt.ca = *ca;

  auto acceptor = listen(rt.io, snapshot);
  if (!acceptor) return failWrap("port " + std::to_string(snapshot.Port), acceptor.error());
  error_code ec;
  // With port 0 in the snapshot this reads the port the system chose; the node and the
  // advertisement both use it.
  e->port_ = acceptor->local_endpoint(ec).port();

  e->Node = NewNode(snapshot.DeviceID, snapshot.DeviceName, std::move(platform), e->port_, *cipher,
                    std::move(onClip), onPeers, log, options.timings);
  // Listening on loopback only, the computer is reachable at no other address.
  if (snapshot.LoopbackOnly) e->Node->SetHostSource([] { return std::vector<std::string>{"127.0.0.1"}; });
  e->dialTimings_ = options.dialer;
  // The dial callback captures a raw Engine pointer; discovery_ is owned by this engine.
  e->discovery_ = std::make_unique<Discovery>(
      snapshot.DeviceID, (*cipher)->GroupID(), log,
      [raw = e.get()](const std::string& addr, const std::string& id) { raw->startDialer(addr, id); }, onPeers);

  auto client = HttpsClient::New(rt.ca->Cert(), HttpsClientOptions{options.transfer.headerTimeout});
  if (!client) return std::unexpected(client.error());
  e->transfer_ = std::make_shared<FileTransfer>(e->Node, *cipher, *client, log, options.transfer);

  auto router = std::make_shared<Router>();
  // The /ws handler holds the node weakly, so the router does not keep it alive; once the node is
  // gone, a request gets no handling.
  std::weak_ptr<tandemly::Node> node = e->Node;
  auto ws = std::make_shared<HttpHandler>([node](HttpExchange& ex) -> net::awaitable<void> {
    if (auto n = node.lock()) co_await n->HandleWS(ex);
  });
  for (auto st : {router->Handle("/ws", ws), router->Handle("/tandemly.cer", caCertificateRoute(rt.ca)),
                  router->Handle("/tandemly.mobileconfig", mobileconfigRoute(rt.ca)),
                  router->Handle("/blob/", e->transfer_->BlobRoute()),
                  router->Handle("/upload/", e->transfer_->UploadRoute())})
    if (!st) return std::unexpected(st.error());
  // phoneApp is optional; a null one leaves "/" unregistered.
  if (phoneApp) {
    if (auto st = router->Handle("/", phoneApp); !st) return std::unexpected(st.error());
  }

  auto tls = makeServerTlsContext(rt.ca);
  if (!tls) return failWrap("tls", tls.error());
  rt.server = std::make_shared<HttpServer>(std::move(*acceptor), std::move(*tls), router, log);
  rt.server->Start([log](const Error& err) { log->error("server stopped", {{"err", err}}); });
  rt.run(options.threads);
  e->stopped_ = false;
  // Advertise the port really listened on (port 0 lets the system choose).
  Config advertised = snapshot;
  advertised.Port = e->port_;
  // Started only once the server runs, so the advertised port already accepts connections.
  e->discoveryRunner_ =
      DiscoveryRunner::Start(advertised, (*cipher)->GroupID(), log, *e->discovery_, options.discovery);
  // Known peers are dialled with their expected ID; manual addresses get an empty ID, since who
  // answers there is not yet known.
  for (const auto& p : snapshot.KnownPeers) e->startDialer(p.Addr, p.ID);
  for (const auto& addr : snapshot.ManualPeers) e->startDialer(addr, "");
  return e;
}

bool Engine::spawn(std::function<net::awaitable<void>()> task) {
  return rt_->tasks.Spawn(rt_->io.get_executor(), std::move(task));
}

Status Engine::FetchBlob(std::stop_token stop, const std::string& owner, const std::string& blob, int64_t size,
                         FetchProgress progress, const std::filesystem::path& dest) {
  return transfer_->FetchBlob(std::move(stop), owner, blob, size, std::move(progress), dest);
}

void Engine::SetUploadHandler(UploadHandler handler) { transfer_->SetUploadHandler(std::move(handler)); }

std::vector<ForeignDevice> Engine::Foreign() { return discovery_ ? discovery_->Foreign() : std::vector<ForeignDevice>{}; }

void Engine::Stop() {
  {
    std::lock_guard lock(stopMu_);
    // A second call, or an engine whose start never completed, returns here; setting the flag
    // under stopMu_ makes concurrent calls run the teardown once.
    if (stopped_ || !rt_) return;
    stopped_ = true;
  }
  rt_->tasks.Cancel();
  // No sighting may start a dial loop once the tasks are cancelled.
  if (discoveryRunner_) discoveryRunner_->Stop();
  rt_->server->Shutdown(kServerGrace);
  Node->Stop();
  // Must precede halt: the tasks need the io_context threads to run to their end.
  rt_->tasks.Wait();
  rt_->halt();
}

}  // namespace tandemly
