/*
 * Runs one DNS-SD browse on a private io_context and its own thread. Start fills an Impl, opens
 * the socket on the caller's thread through openOrRetry, and only then starts the thread that runs
 * io. Once the socket is open, readNext keeps one receive pending and feeds onPacket; newRound
 * starts a new round with a cleared cache; query resends the question at growing intervals.
 * onPacket checks the sender, adds the answers to the cache and hands updated entries to the
 * callback. Stop posts stop() onto the io thread and joins it.
 */
#include "core/mdns_browser.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "core/mdns_socket.h"

namespace tandemly {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct MdnsBrowser::Impl {
  Options opts;
  DnsName type;
  std::shared_ptr<Logger> log;
  EntryFn onEntry;

  asio::io_context io;
  std::optional<udp::socket> socket;
  mdns_net::Membership members;
  asio::steady_timer roundTimer{io};
  asio::steady_timer queryTimer{io};
  // Built with an empty type here; Start replaces it once the service type name is parsed.
  MdnsBrowseCache cache{{}};
  // Reset to 1 s each round and doubled after every send, so the queries of a round go out at
  // about 0, 1, 3, 7 and 15 s after it starts.
  Clock::duration queryDelay{};
  // Holds the clock's epoch at first, so the first immediate request for missing records is not
  // held back.
  Clock::time_point lastResolve{};
  // Lets send warn at most once per round; newRound clears it.
  bool browseFailed = false;
  std::array<uint8_t, kMaxMdnsPacket> buf{};
  udp::endpoint from;
  std::thread thread;
  bool stopped = false;

  // The resolver: socket and group memberships.
  Status open() {
    auto s = mdns_net::open(io, opts.mdnsPort);
    if (!s) return fail(s.error());
    socket.emplace(std::move(*s));
    // Starts with no memberships, so refreshInterfaces joins the multicast group on the new socket
    // from scratch.
    members = {};
    Status joined = refreshInterfaces();
    // A socket with no joined interface is closed and dropped, so the next attempt makes a fresh
    // one.
    if (!joined) {
      boost::system::error_code ec;
      socket->close(ec);
      socket.reset();
    }
    return joined;
  }

  Status refreshInterfaces() {
    auto ifs = listInterfaces();
    if (!ifs) return fail(ifs.error());
    auto errors = members.refresh(*socket, multicastIpv4(*ifs));
    // Succeeds when at least one interface joined, even if others failed; the first error is
    // reported only when none joined.
    if (members.joined().empty()) return fail(errors.empty() ? Error("no multicast interface") : errors.front());
    return {};
  }

  void openOrRetry() {
    if (auto st = open(); !st) {
      log->warn("mDNS resolver", {{"err", st.error()}});
      // No round runs yet, so roundTimer carries the retry; a cancelled wait (ec set) ends the
      // retry chain.
      roundTimer.expires_after(opts.resolverRetry);
      roundTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) openOrRetry();
      });
      return;
    }
    readNext();
    newRound();
  }

  void newRound() {
    (void)refreshInterfaces();
    // Clearing makes every instance count as new again, so the callback hears of each one once
    // more this round.
    cache.clear();
    browseFailed = false;
    queryDelay = std::chrono::seconds(1);
    roundTimer.expires_after(opts.round);
    roundTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) newRound();
    });
    query();
  }

  // RFC 6762 section 5.2: repeat the question at growing intervals.
  void query() {
    DnsPacket q = mdnsBrowseQuery(type, cache.knownAnswers(Clock::now()));
    for (auto& m : cache.missing()) q.questions.push_back(std::move(m));
    send(q);
    // Resetting the expiry cancels any wait still pending from the previous round; that handler
    // gets an error and stops, so only one query chain runs.
    queryTimer.expires_after(queryDelay);
    queryDelay *= 2;
    queryTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) query();
    });
  }

  void send(const DnsPacket& p) {
    auto bytes = encodeDnsPacket(p);
    if (!bytes) {
      // Too many known answers for one packet: ask without them.
      DnsPacket plain = p;
      plain.answers.clear();
      bytes = encodeDnsPacket(plain);
      if (!bytes) return;
    }
    std::optional<Error> lastError;
    size_t sent = 0;
    for (const auto& m : members.joined()) {
      if (auto st = mdns_net::sendMulticast(*socket, *bytes, m, opts.mdnsPort); st) ++sent;
      else lastError = st.error();
    }
    // A send that reached at least one interface counts as success; only a round where nothing
    // went out is logged.
    if (sent == 0 && lastError && !browseFailed) {
      browseFailed = true;  // once per round
      log->warn("mDNS browse", {{"err", *lastError}});
    }
  }

  void readNext() {
    socket->async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, size_t n) {
      // After stop() closes the socket, a completing receive neither handles data nor re-arms.
      if (!socket->is_open()) return;
      // Transient errors just re-arm the receive; any other error ends the read loop for good,
      // logging it unless it is the cancellation from close.
      if (ec && !mdns_net::transient(ec)) {
        if (ec != asio::error::operation_aborted) log->warn("mdns read", {{"err", mdns_net::asioError("read udp", ec)}});
        return;
      }
      if (!ec) onPacket(std::span<const uint8_t>(buf.data(), n));
      readNext();
    });
  }

  void onPacket(std::span<const uint8_t> data) {
    // RFC 6762 sections 6 and 11: responses come from port 5353 and from
    // the local link; anything else is not to be believed.
    if (from.port() != opts.mdnsPort || !from.address().is_v4() ||
        !mdns_net::interfaceFor(members.joined(), from.address().to_v4()))
      return;
    auto p = parseDnsPacket(data);
    if (!p || !p->isResponse()) return;
    auto now = Clock::now();
    cache.add(*p, now);
    cache.expire(now);
    for (const auto& e : cache.takeUpdated())
      if (onEntry) onEntry(e);
    // Ask at once for what a new instance still lacks, at most once a second.
    auto missing = cache.missing();
    // Only an answer that leaves something missing triggers a request, and requests come at most
    // once a second.
    if (!missing.empty() && now - lastResolve >= std::chrono::seconds(1)) {
      lastResolve = now;
      DnsPacket q;
      q.questions = std::move(missing);
      send(q);
    }
  }

  void stop() {
    roundTimer.cancel();
    queryTimer.cancel();
    if (socket) {
      boost::system::error_code ec;
      socket->close(ec);
    }
  }
};

std::unique_ptr<MdnsBrowser> MdnsBrowser::Start(Options opts, std::shared_ptr<Logger> log, EntryFn onEntry) {
  auto impl = std::make_unique<Impl>();
  auto type = dnsName(opts.service + "." + opts.domain);
  // With a bad type the browser gets no socket and no thread; Stop then returns at the joinable
  // check.
  impl->type = type ? *type : DnsName{};
  impl->cache = MdnsBrowseCache(impl->type);
  impl->opts = std::move(opts);
  impl->log = std::move(log);
  impl->onEntry = std::move(onEntry);
  // The raw pointer captured by the thread stays valid because impl_ owns the Impl and the
  // destructor joins the thread before freeing it.
  Impl* p = impl.get();
  if (!type) {
    p->log->warn("mDNS browse", {{"err", type.error()}});
    return std::unique_ptr<MdnsBrowser>(new MdnsBrowser(std::move(impl)));
  }
  // The first socket is made here, in the caller's network namespace; the
  // thread inherits that namespace for any later attempt.
  p->openOrRetry();
  // Handlers that openOrRetry queued start running only here, once io.run begins.
  p->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<MdnsBrowser>(new MdnsBrowser(std::move(impl)));
}

MdnsBrowser::MdnsBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsBrowser::~MdnsBrowser() { Stop(); }

void MdnsBrowser::Stop() {
  // The flag makes a second Stop, including the one in the destructor, do nothing.
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (!impl_->thread.joinable()) return;
  Impl* p = impl_.get();
  // stop() runs on the io thread, so timers and socket are never touched from two threads; once
  // its waits and receive complete without re-arming, io.run returns and the join ends.
  asio::post(p->io, [p] { p->stop(); });
  p->thread.join();
}

}  // namespace tandemly
