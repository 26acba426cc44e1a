#pragma once
// DNS-SD over multicast DNS without sockets: what a responder answers for
// one advertised service (RFC 6763 sections 4 to 12, RFC 6762 sections 6,
// 7.1, 8.3 and 10.1), and how a browser gathers service entries from the
// responses it hears. The responder and browser classes move the bytes.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mdns_packet.h"

namespace tandemly {

// RFC 6762 section 10: records naming a host live 120 s, the others 75 min.
inline constexpr uint32_t kMdnsHostTtl = 120;
inline constexpr uint32_t kMdnsOtherTtl = 4500;

// One advertised service instance.
struct MdnsService {
  std::string instance;           // instance label, e.g. the device ID
  DnsName type;                   // service type and domain: "_tandemly._tcp.local"
  DnsName host;                   // "myhost.local"
  uint16_t port = 0;
  std::vector<std::string> txt;   // in order

  DnsName instanceName() const;   // instance label + type
};

// The addresses a responder gives for its host on one interface.
struct MdnsHostAddresses {
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
};

// Every record of the service: PTR, SRV, TXT, the host's A and AAAA, and the
// NSEC that says which of the host's types exist. ttlScale 0 makes the
// goodbye form (RFC 6762 section 10.1).
DnsPacket mdnsAnnouncement(const MdnsService& svc, const MdnsHostAddresses& addrs, bool goodbye = false);

// The response to a query, or nothing when no question is ours or every
// answer is suppressed by the query's known answers (RFC 6762 section 7.1).
// Answers go in the answer section, the records a browser needs next in the
// additional section (RFC 6763 section 12).
std::optional<DnsPacket> mdnsAnswer(const DnsPacket& query, const MdnsService& svc, const MdnsHostAddresses& addrs);

// A response to a query sent from a port other than 5353 (RFC 6762 section
// 6.7): the query's ID and questions, TTLs at most 10 s, no cache-flush bits.
DnsPacket legacyUnicastForm(DnsPacket response, const DnsPacket& query);

// One browse result: a service instance resolved to host, port, TXT strings
// and addresses.
struct MdnsServiceEntry {
  std::string instance;
  DnsName host;
  uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<std::array<uint8_t, 4>> ipv4;   // in the order heard
  std::vector<std::array<uint8_t, 16>> ipv6;
  bool operator==(const MdnsServiceEntry&) const = default;
};

// The records a browser heard for one service type; feed it every response
// packet. Not thread-safe: owned by one browse task.
class MdnsBrowseCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MdnsBrowseCache(DnsName type) : type_(std::move(type)) {}

  // Takes the records of a response; queries are ignored.
  void add(const DnsPacket& response, Clock::time_point now);
  // Drops records whose TTL ran out.
  void expire(Clock::time_point now);
  // Forgets everything, including what was reported: a new browse.
  void clear();

  // Entries that became complete (SRV, TXT and an address) or changed since
  // they were last taken.
  std::vector<MdnsServiceEntry> takeUpdated();
  // Questions for what known instances still lack (SRV, TXT, addresses).
  std::vector<DnsQuestion> missing() const;
  // The PTR records still valid for more than half their TTL, for the
  // known-answer list of the next query (RFC 6762 section 7.1).
  std::vector<DnsRecord> knownAnswers(Clock::time_point now) const;

 private:
  struct Held {
    DnsRecord record;
    Clock::time_point received;
    Clock::time_point expires;
  };
  void put(const DnsRecord& r, Clock::time_point now);
  std::optional<MdnsServiceEntry> entryFor(const std::string& instance) const;
  const std::vector<Held>* find(const DnsName& name, uint16_t type) const;

  DnsName type_;
  // Keyed by lower-case name text and type.
  std::map<std::pair<std::string, uint16_t>, std::vector<Held>> records_;
  std::map<std::string, MdnsServiceEntry> reported_;
};

// The browse query for type: one PTR question with the known answers.
DnsPacket mdnsBrowseQuery(const DnsName& type, std::vector<DnsRecord> knownAnswers);

}  // namespace tandemly
