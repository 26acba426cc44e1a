/*
 * Sends and hears UDP discovery beacons. Start binds the beacon port; if that port is busy it
 * binds an ephemeral port and only announces. Every five seconds it sends a fixed packet to the
 * targets worked out from the config. Each datagram it reads is decoded, and devices other than
 * this one are reported through onFound and get a rate-limited reply. All socket and timer work
 * runs on one io_context thread, and Stop posts the close to that thread and then joins it.
 */
#include "core/beacon.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace tandemly {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kSendInterval = std::chrono::seconds(5);

udp::endpoint endpointOf(const UdpTarget& t) { return udp::endpoint(asio::ip::address_v4(t.ip), t.port); }

std::string endpointText(const udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

Error asioError(std::string_view op, const boost::system::error_code& ec) {
  // The asio error's number is kept under system_category, next to a message that names the step.
  return Error(std::string(op) + ": " + ec.message(), std::error_code(ec.value(), std::system_category()));
}

// Open, bind, then the broadcast option; each failure names its step.
Result<udp::socket> openBound(asio::io_context& io, const udp::endpoint& at) {
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return fail(asioError("socket", ec));
  s.bind(at, ec);
  if (ec) return fail(asioError("listen udp4 " + endpointText(at), ec));
  s.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fail(asioError("broadcast option", ec));
  return s;
}

// For example, "host:5000" splits at the last colon into "host" and "5000". A leading colon or no
// colon gives none. Resolution is IPv4 only, blocks the caller, and takes the first result.
std::optional<UdpTarget> resolveUdp4(const std::string& hostPort) {
  if (auto t = parseUdp4Literal(hostPort)) return t;
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  asio::io_context io;
  udp::resolver r(io);
  boost::system::error_code ec;
  auto results = r.resolve(udp::v4(), hostPort.substr(0, colon), hostPort.substr(colon + 1), ec);
  if (ec || results.empty()) return std::nullopt;
  auto e = results.begin()->endpoint();
  return UdpTarget{e.address().to_v4().to_bytes(), e.port()};
}

}  // namespace

std::vector<UdpTarget> beaconTargets(const Config& snapshot, uint16_t port) {
  std::vector<NetInterface> ifs;
  // Interfaces are listed only when no targets are configured and traffic is not loopback-only; if
  // listing fails, ifs stays empty.
  if (snapshot.BeaconTargets.empty() && !snapshot.LoopbackOnly) {
    if (auto l = listInterfaces()) ifs = std::move(*l);
  }
  return beaconTargets(snapshot, port, ifs, resolveUdp4);
}

struct Beacon::Impl {
  Config snapshot;
  std::shared_ptr<Logger> log;
  FoundFn onFound;
  Clock clock;
  std::string ownID;
  std::string packet;
  uint16_t beaconPort = 0;

  asio::io_context io;
  std::optional<udp::socket> socket;
  asio::steady_timer timer{io};
  bool reading = false;
  uint16_t localPort = 0;
  std::thread thread;
  bool stopped = false;

  std::array<char, kBeaconBufferSize> buf{};
  udp::endpoint from;
  ReplyLimiter replies;

  void sendTo(const udp::endpoint& to) {
    // The packet outlives every send: it is fixed for the beacon's life.
    socket->async_send_to(asio::buffer(packet), to, [this, to](const boost::system::error_code& ec, size_t) {
      if (ec && ec != asio::error::operation_aborted)
        log->debug("beacon send", {{"to", endpointText(to)}, {"err", asioError("write udp", ec)}});
    });
  }

  // The targets are worked out again every round. A cancelled timer or a closed socket ends the
  // cycle.
  void sendRound() {
    for (const auto& t : beaconTargets(snapshot, beaconPort)) sendTo(endpointOf(t));
    timer.expires_after(kSendInterval);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && socket->is_open()) sendRound();
    });
  }

  // Only one receive is pending at a time, so buf and from are reused safely. Errors other than
  // the three below, including an abort from close, end reading.
  void readNext() {
    socket->async_receive_from(asio::buffer(buf), from, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) {
        // An ICMP error from an earlier send (Windows reports them on the
        // next read) or an oversized datagram is no reason to stop reading.
        if (ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
            ec == asio::error::message_size) {
          readNext();
        }
        return;
      }
      onDatagram(std::string_view(buf.data(), n));
      readNext();
    });
  }

  void onDatagram(std::string_view data) {
    auto p = decodeBeacon(data);
    // This device's own broadcasts come back and are dropped here, as is any sender that is not
    // IPv4.
    if (!p || p->ID == ownID || !from.address().is_v4()) return;
    Sighting s{p->ID, p->Name, p->Group, from.address().to_string() + ":" + std::to_string(p->Port), "udp"};
    if (onFound) onFound(s);
    // The reply goes to the source endpoint, limited per device ID.
    if (replies.allow(p->ID, clock())) sendTo(from);
  }
};

std::unique_ptr<Beacon> Beacon::Start(const Config& snapshot, std::string groupID, std::shared_ptr<Logger> log,
                                      FoundFn onFound, Clock clock) {
  auto impl = std::make_unique<Impl>();
  impl->snapshot = snapshot;
  impl->log = std::move(log);
  impl->onFound = std::move(onFound);
  impl->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  impl->ownID = snapshot.DeviceID;
  // A BeaconPort of 0 selects kDefaultBeaconPort.
  impl->beaconPort = uint16_t(snapshot.BeaconPort != 0 ? snapshot.BeaconPort : kDefaultBeaconPort);
  impl->packet = encodeBeacon(BeaconPacket{std::string(kBeaconApp), snapshot.DeviceID, snapshot.DeviceName,
                                           std::move(groupID), snapshot.Port});

  auto host = snapshot.LoopbackOnly ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
  auto primary = openBound(impl->io, udp::endpoint(host, impl->beaconPort));
  if (primary) {
    impl->socket.emplace(std::move(*primary));
    impl->reading = true;
  } else {
    impl->log->warn("beacon port busy, announcing only", {{"port", int(impl->beaconPort)}, {"err", primary.error()}});
    // With an ephemeral port the beacon can still send, but reading stays false, so nothing is
    // received.
    auto any = openBound(impl->io, udp::endpoint(host, 0));
    if (!any) {
      impl->log->warn("beacon disabled", {{"err", any.error()}});
      // No socket and no thread: sending() and receiving() both report false.
      return std::unique_ptr<Beacon>(new Beacon(std::move(impl)));
    }
    impl->socket.emplace(std::move(*any));
  }
  boost::system::error_code ec;
  // An error here is ignored, and localPort takes the port of whatever endpoint the call returned.
  impl->localPort = impl->socket->local_endpoint(ec).port();

  Impl* p = impl.get();
  // The first read and send round are posted, so they run on the io thread.
  asio::post(p->io, [p] {
    if (p->reading) p->readNext();
    p->sendRound();
  });
  p->thread = std::thread([p] { p->io.run(); });
  return std::unique_ptr<Beacon>(new Beacon(std::move(impl)));
}

Beacon::Beacon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Beacon::~Beacon() { Stop(); }

void Beacon::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->thread.joinable()) {
    Impl* p = impl_.get();
    // The close runs on the io thread, so it cannot race the handlers. It ends the pending
    // operations, run returns, and join can complete.
    asio::post(p->io, [p] {
      boost::system::error_code ec;
      p->timer.cancel();
      p->socket->close(ec);
    });
    p->thread.join();
  }
}

bool Beacon::receiving() const { return impl_->reading; }
bool Beacon::sending() const { return impl_->socket.has_value(); }
uint16_t Beacon::localPort() const { return impl_->localPort; }

}  // namespace tandemly
