/*
 * Runs the advertiser on one io_context served by a private thread. Start checks the
 * advertisement, opens the socket and joins the group on the caller's thread, then posts
 * Impl::start, which announces, arms a second announcement and the interface refresh, and begins
 * reading. Each query is parsed, matched to the joined interface whose subnet holds the sender,
 * and answered through mdnsAnswer, either directly or on the group after a random delay. Once the
 * thread runs, the socket, timers and delayed list are touched only from it; Shutdown posts
 * Impl::shutdown there and joins the thread.
 */
#include "core/mdns_responder.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <random>
#include <thread>

#include "core/mdns_service.h"
#include "core/mdns_socket.h"

namespace tandemly {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kRefreshInterval = std::chrono::seconds(60);
}

// Handlers capture a raw this. It stays valid because Shutdown, also run by the destructor, joins
// the thread before the owner can free Impl.
struct MdnsResponder::Impl {
  MdnsService svc;
  std::shared_ptr<Logger> log;
  uint16_t mdnsPort = kMdnsPort;

  asio::io_context io;
  std::optional<udp::socket> socket;
  mdns_net::Membership members;
  asio::steady_timer announceTimer{io};
  asio::steady_timer refreshTimer{io};
  std::list<asio::steady_timer> delayed;  // responses waiting their random delay
  std::minstd_rand rng{std::random_device{}()};
  std::array<uint8_t, kMaxMdnsPacket> buf{};
  udp::endpoint from;
  std::thread thread;
  bool stopped = false;

  // An answer on an interface carries only that interface's IPv4 address and no IPv6, so a AAAA
  // question gets the host NSEC instead.
  MdnsHostAddresses addressesOf(const MulticastAddress& a) const { return MdnsHostAddresses{{a.ip}, {}}; }

  void refreshInterfaces() {
    std::vector<MulticastAddress> now;
    // A failed interface listing counts as no interfaces, so refresh then leaves every joined
    // group.
    if (auto ifs = listInterfaces()) now = multicastIpv4(*ifs);
    for (const auto& e : members.refresh(*socket, now)) log->debug("mdns join", {{"err", e}});
  }

  void sendOn(const DnsPacket& p, const MulticastAddress& via) {
    auto bytes = encodeDnsPacket(p);
    if (!bytes) {
      log->warn("mdns encode", {{"err", bytes.error()}});
      return;
    }
    if (auto st = mdns_net::sendMulticast(*socket, *bytes, via, mdnsPort); !st)
      log->debug("mdns send", {{"err", st.error()}});
  }

  void sendUnicast(const DnsPacket& p, const udp::endpoint& to) {
    auto bytes = encodeDnsPacket(p);
    if (!bytes) return;
    boost::system::error_code ec;
    socket->send_to(asio::buffer(*bytes), to, 0, ec);
    if (ec) log->debug("mdns send", {{"err", mdns_net::asioError("write udp4 " + to.address().to_string(), ec)}});
  }

  void announce(bool goodbye) {
    // One copy per joined interface, each carrying that interface's own address.
    for (const auto& a : members.joined()) sendOn(mdnsAnnouncement(svc, addressesOf(a), goodbye), a);
  }

  void start() {
    announce(false);
    // The second announcement one second later; a cancelled wait during shutdown skips it.
    announceTimer.expires_after(std::chrono::seconds(1));
    announceTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) announce(false);
    });
    scheduleRefresh();
    readNext();
  }

  void scheduleRefresh() {
    refreshTimer.expires_after(kRefreshInterval);
    refreshTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      auto before = members.joined().size();
      refreshInterfaces();
      // A new interface gets the announcement it missed.
      if (members.joined().size() > before) announce(false);
      // Re-armed only after a normal expiry, so the cancel in shutdown ends the chain.
      scheduleRefresh();
    });
  }

  // At most one receive is outstanding, and onPacket runs before the next one starts, so the
  // shared buf and from are not overwritten while in use.
  void readNext() {
    socket->async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, size_t n) {
      // A closed socket means shutdown ran. Returning without a new receive lets io.run finish
      // once the timers are done.
      if (!socket->is_open()) return;
      // Transient errors drop the datagram and keep reading; any other error ends reading for
      // good, and only operation_aborted goes unlogged.
      if (ec && !mdns_net::transient(ec)) {
        if (ec != asio::error::operation_aborted) log->warn("mdns read", {{"err", mdns_net::asioError("read udp", ec)}});
        return;
      }
      if (!ec) onPacket(std::span<const uint8_t>(buf.data(), n));
      readNext();
    });
  }

  void onPacket(std::span<const uint8_t> data) {
    auto query = parseDnsPacket(data);
    // Unparsable packets, responses and non-IPv4 senders are ignored.
    if (!query || query->isResponse() || !from.address().is_v4()) return;
    // RFC 6762 section 11: only queriers on one of our links are answered,
    // on that link and with its address.
    auto via = mdns_net::interfaceFor(members.joined(), from.address().to_v4());
    if (!via) return;
    std::vector<MulticastAddress> links{*via};

    // RFC 6762 section 6.7: a querier not on port 5353 is a simple resolver
    // that only hears direct answers.
    if (from.port() != mdnsPort) {
      if (auto r = mdnsAnswer(*query, svc, addressesOf(links.front())))
        sendUnicast(legacyUnicastForm(std::move(*r), *query), from);
      return;
    }
    // A single QU question is enough for the whole query to be answered directly.
    bool unicast = std::any_of(query->questions.begin(), query->questions.end(),
                               [](const DnsQuestion& q) { return q.unicastResponse; });
    // A QU question is answered directly, and on the group as well: the
    // querier's port 5353 may be shared by several sockets of which the
    // kernel hands a unicast datagram to only one.
    if (unicast)
      if (auto r = mdnsAnswer(*query, svc, addressesOf(links.front()))) sendUnicast(*r, from);
    // RFC 6762 section 6: shared answers wait 20-120 ms so that answers of
    // many responders do not collide.
    for (const auto& link : links) {
      auto r = mdnsAnswer(*query, svc, addressesOf(link));
      if (!r) continue;
      // A std::list keeps each timer's iterator valid while others are added or erased, so every
      // handler can erase its own timer.
      auto& t = delayed.emplace_back(io);
      auto it = std::prev(delayed.end());
      // rng() % 101 gives 0 to 100, so the delay runs from 20 to 120 ms.
      t.expires_after(std::chrono::milliseconds(20 + rng() % 101));
      t.async_wait([this, it, link, p = std::move(*r)](const boost::system::error_code& ec) {
        if (!ec && socket->is_open()) sendOn(p, link);
        // Also runs on cancellation, so the cancels in shutdown still empty the list.
        delayed.erase(it);
      });
    }
  }

  void shutdown() {
    announceTimer.cancel();
    refreshTimer.cancel();
    for (auto& t : delayed) t.cancel();
    // The goodbye goes out on every joined interface before the socket closes. The cancelled
    // delayed answers see operation_aborted and send nothing.
    announce(true);
    boost::system::error_code ec;
    socket->close(ec);
  }
};

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::Start(const MdnsAdvertisement& ad, std::shared_ptr<Logger> log) {
  auto impl = std::make_unique<Impl>();
  impl->log = std::move(log);
  impl->mdnsPort = ad.mdnsPort;
  // For example "_tandemly._tcp" + "." + "local." gives {"_tandemly","_tcp","local"}.
  auto type = dnsName(ad.service + "." + ad.domain);
  if (!type) return failWrap("mdns service type", type.error());
  auto host = dnsName((ad.hostLabel.empty() ? hostLabel() : ad.hostLabel) + "." + ad.domain);
  if (!host) return failWrap("mdns host name", host.error());
  // The instance stays a single label, so it may contain dots; only its length is checked.
  if (ad.instance.empty() || ad.instance.size() > kMaxDnsLabel) return fail("mdns instance name: bad length");
  impl->svc = MdnsService{ad.instance, std::move(*type), std::move(*host), ad.port, ad.txt};
  // Refuse what could never be sent, now rather than at every answer.
  if (auto b = encodeDnsPacket(mdnsAnnouncement(impl->svc, {})); !b) return fail(b.error());

  auto s = mdns_net::open(impl->io, ad.mdnsPort);
  if (!s) return fail(s.error());
  impl->socket.emplace(std::move(*s));
  impl->refreshInterfaces();
  // The thread has not started yet, so returning here just destroys impl and its socket.
  if (impl->members.joined().empty()) return fail("no multicast interface");

  // start is queued before the thread exists, so io.run has work at once, and the first handler
  // sends the announcement.
  Impl* p = impl.get();
  asio::post(p->io, [p] { p->start(); });
  p->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsResponder::~MdnsResponder() { Shutdown(); }

void MdnsResponder::Shutdown() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  Impl* p = impl_.get();
  // shutdown runs on the io thread. join returns once io.run runs out of work: the socket is
  // closed and every pending handler has finished.
  asio::post(p->io, [p] { p->shutdown(); });
  p->thread.join();
}

}  // namespace tandemly
