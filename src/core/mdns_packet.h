#pragma once
// DNS message codec for multicast DNS (RFC 1035 section 4, RFC 6762, RFC 6763):
// the header, questions and the record types that service discovery needs
// (PTR, SRV, TXT, A, AAAA, NSEC); other types are kept as raw bytes.
//
// The reader treats every packet as hostile: it checks each length against
// the packet, follows compression pointers only backwards and a bounded
// number of times, caps names at 255 bytes and labels at 63, and refuses a
// packet with bytes left over. The writer compresses names and refuses what
// the reader would refuse.
//
// Names are lists of labels, so a label may hold a dot (DNS-SD instance
// names do). Labels compare ASCII-case-insensitively.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"

namespace tandemly {

// RFC 6762 section 17: a packet never exceeds 9000 bytes including the IP
// and UDP headers; the payload cap keeps room for them.
inline constexpr size_t kMaxMdnsPacket = 9000 - 48;
inline constexpr size_t kMaxDnsName = 255;   // wire length, RFC 1035 section 2.3.4
inline constexpr size_t kMaxDnsLabel = 63;
inline constexpr uint16_t kMdnsPort = 5353;

namespace dns {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t NSEC = 47;
inline constexpr uint16_t ANY = 255;
inline constexpr uint16_t ClassIN = 1;
inline constexpr uint16_t FlagResponse = 0x8000;
inline constexpr uint16_t FlagAuthoritative = 0x0400;
}  // namespace dns

using DnsName = std::vector<std::string>;

// "a.b.local." or "a.b.local" → {"a","b","local"}; no escapes, so only for
// names of our own making. Fails on empty or over-long labels.
Result<DnsName> dnsName(std::string_view dotted);
// Labels joined with "."; a dot inside a label is written "\.".
std::string dnsNameText(const DnsName& name);
bool sameDnsName(const DnsName& a, const DnsName& b);
// True when name ends with suffix (label-wise, case-insensitive).
bool dnsNameEndsWith(const DnsName& name, const DnsName& suffix);

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  DnsName target;
  bool operator==(const SrvData&) const = default;
};
struct PtrData {
  DnsName target;
  bool operator==(const PtrData&) const = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const TxtData&) const = default;
};
struct AData {
  std::array<uint8_t, 4> addr{};
  bool operator==(const AData&) const = default;
};
struct AaaaData {
  std::array<uint8_t, 16> addr{};
  bool operator==(const AaaaData&) const = default;
};
// RFC 6762 section 6.1 form: the owner name as next name, then type bitmaps.
struct NsecData {
  DnsName next;
  std::vector<uint16_t> types;  // ascending, no repeats
  bool operator==(const NsecData&) const = default;
};
struct RawData {
  Bytes bytes;
  bool operator==(const RawData&) const = default;
};
using RecordData = std::variant<RawData, PtrData, SrvData, TxtData, AData, AaaaData, NsecData>;

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t cls = dns::ClassIN;   // without the top bit
  bool unicastResponse = false;  // the QU bit, RFC 6762 section 5.4
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t cls = dns::ClassIN;  // without the top bit
  bool cacheFlush = false;      // RFC 6762 section 10.2
  uint32_t ttl = 0;             // seconds
  RecordData data;
  bool operator==(const DnsRecord&) const = default;
};

struct DnsPacket {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool isResponse() const { return (flags & dns::FlagResponse) != 0; }
  bool operator==(const DnsPacket&) const = default;
};

// Record constructors that fill the type to match the data.
DnsRecord ptrRecord(DnsName name, DnsName target, uint32_t ttl);
DnsRecord srvRecord(DnsName name, uint16_t port, DnsName target, uint32_t ttl);
DnsRecord txtRecord(DnsName name, std::vector<std::string> strings, uint32_t ttl);
DnsRecord aRecord(DnsName name, std::array<uint8_t, 4> addr, uint32_t ttl);
DnsRecord aaaaRecord(DnsName name, std::array<uint8_t, 16> addr, uint32_t ttl);
DnsRecord nsecRecord(DnsName name, std::vector<uint16_t> types, uint32_t ttl);

Result<DnsPacket> parseDnsPacket(std::span<const uint8_t> packet);
// Fails when a name, label, TXT string or the packet is too long, or when
// the data of a record does not match its type.
Result<Bytes> encodeDnsPacket(const DnsPacket& packet);

}  // namespace tandemly
