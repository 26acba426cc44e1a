/*
 * Checks the DNS message codec used for mDNS. encodeDnsPacket and parseDnsPacket must round-trip
 * every record kind, compress repeated name suffixes, and refuse malformed bytes or records they
 * cannot encode, while dnsName, sameDnsName and dnsNameEndsWith handle names given as text. The
 * helpers build wire bytes by hand so expectations are exact: header gives the twelve-byte header,
 * wireName gives an uncompressed name, and withRecord gives a one-answer response whose rdata
 * length may disagree with its bytes. Each malformed case goes to the parser alone, and each bad
 * record goes alone into a packet for the encoder.
 */
#include "core/mdns_packet.h"

#include <gtest/gtest.h>

namespace tandemly {
namespace {

// Unwraps with value(), so only names known to be valid belong here.
DnsName N(std::string_view s) { return dnsName(s).value(); }

Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  // The ID is always zero and each count goes out as its low byte after a zero high byte, so a
  // count above 255 would wrap.
  return {0, 0, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an), 0, uint8_t(ns), 0, uint8_t(ar)};
}
// Takes a by value, so the caller's vector is left as it was.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// "\x01a\x05local\x00"
Bytes wireName(std::initializer_list<std::string_view> labels) {
  // Each label is written as its length byte then its bytes, with no escaping or compression, and
  // a zero byte ends the name; an empty list gives the root name, a single zero.
  Bytes b;
  for (auto l : labels) {
    b.push_back(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

DnsPacket fullResponse() {
  DnsPacket p;
  p.flags = dns::FlagResponse | dns::FlagAuthoritative;
  DnsName type = N("_tandemly._tcp.local");
  DnsName inst = {"0123456789abcdef", "_tandemly", "_tcp", "local"};
  DnsName host = N("desk.local");
  p.answers = {ptrRecord(type, inst, 4500), srvRecord(inst, 47823, host, 120),
               txtRecord(inst, {"id=0123456789abcdef", "name=Desk Ü", "group=00ff"}, 4500),
               aRecord(host, {10, 0, 0, 1}, 120), aaaaRecord(host, {0xfe, 0x80, 15, 1}, 120)};
  p.additionals = {nsecRecord(host, {dns::A, dns::AAAA, 300, 1000}, 120)};
  p.questions = {DnsQuestion{type, dns::PTR, dns::ClassIN, true}};
  // The SRV answer is checked below to keep its flush bit; clearing the bit on the PTR checks that
  // a clear bit survives the round trip too.
  p.answers[0].cacheFlush = false;
  return p;
}

TEST(DnsPacket, RoundTripsEveryRecordKind) {
  DnsPacket p = fullResponse();
  auto bytes = encodeDnsPacket(p);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto back = parseDnsPacket(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  // Equality covers every field, so any flag or record the codec dropped or changed fails here.
  EXPECT_EQ(*back, p);
  EXPECT_TRUE(back->isResponse());
  EXPECT_TRUE(back->questions[0].unicastResponse);
  EXPECT_TRUE(back->answers[1].cacheFlush);
}

TEST(DnsPacket, CompressesRepeatedSuffixesCaseInsensitively) {
  DnsPacket p;
  p.questions = {DnsQuestion{N("_tandemly._tcp.local"), dns::PTR}, DnsQuestion{N("x._TANDEMLY._tcp.LOCAL"), dns::SRV}};
  auto bytes = encodeDnsPacket(p).value();
  // The second name is "x" and a pointer to offset 12, where the first began.
  Bytes expect = cat(header(0, 2, 0), cat(wireName({"_tandemly", "_tcp", "local"}), {0, 12, 0, 1}));
  expect = cat(expect, {1, 'x', 0xC0, 12, 0, 33, 0, 1});
  EXPECT_EQ(bytes, expect);
  auto back = parseDnsPacket(bytes).value();
  // The decoded labels are spelled as they were at offset 12, not as the second question spelled
  // them.
  EXPECT_EQ(back.questions[1].name, (DnsName{"x", "_tandemly", "_tcp", "local"}));
}

TEST(DnsPacket, LabelsMayHoldDots) {
  DnsPacket p;
  p.answers = {ptrRecord(N("_t._tcp.local"), DnsName{"My.Printer", "_t", "_tcp", "local"}, 10)};
  auto back = parseDnsPacket(encodeDnsPacket(p).value()).value();
  // The dot stays inside one label on the wire and after parsing; only the text form escapes it.
  EXPECT_EQ(std::get<PtrData>(back.answers[0].data).target[0], "My.Printer");
  EXPECT_EQ(dnsNameText(std::get<PtrData>(back.answers[0].data).target), "My\\.Printer._t._tcp.local");
}

TEST(DnsPacket, EmptyTxtIsOneZeroByte) {
  DnsPacket p;
  p.answers = {txtRecord(N("a.local"), {}, 10)};
  auto bytes = encodeDnsPacket(p).value();
  EXPECT_EQ(bytes.back(), 0);
  // The packet ends with rdlength bytes 0 1 and one zero-length string; parsing that gives no
  // strings rather than one empty string.
  EXPECT_EQ(bytes[bytes.size() - 2], 1);  // rdlength 1
  EXPECT_TRUE(std::get<TxtData>(parseDnsPacket(bytes).value().answers[0].data).strings.empty());
}

// A record "a.local" of type, class IN, TTL 1, with rdata.
Bytes withRecord(uint16_t type, const Bytes& rdata, uint16_t rdlen) {
  // 0x8400 sets the response and authoritative bits. One answer follows, owned by a.local, with
  // class 1 and TTL 1, and rdlen is written as given so a case can claim more or less data than
  // follows.
  Bytes b = cat(header(0x8400, 0, 1), wireName({"a", "local"}));
  b = cat(b, {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 1, uint8_t(rdlen >> 8), uint8_t(rdlen)});
  return cat(b, rdata);
}
Bytes withRecord(uint16_t type, const Bytes& rdata) { return withRecord(type, rdata, uint16_t(rdata.size())); }

TEST(DnsPacket, RefusesMalformedInput) {
  std::string long63(63, 'x');
  Bytes tooLongName = header(0, 1, 0);
  // Four labels of 63 take 4 × 64 = 256 bytes before the final zero, one more than a name may
  // hold.
  for (int i = 0; i < 4; ++i) tooLongName = cat(tooLongName, cat(Bytes{63}, Bytes(long63.begin(), long63.end())));
  // The closing zero, then type 1 and class 1.
  tooLongName = cat(tooLongName, {0, 0, 1, 0, 1});

  // Each case must be refused on its own, and SCOPED_TRACE names any that is accepted.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"shorter than the header", {0, 0, 0}},
      {"question count beyond the data", header(0, 1, 0)},
      {"record count beyond the data", header(0x8000, 0, 3)},
      {"bytes after the last record", cat(header(0, 0, 0), {0})},
      {"opcode not zero", header(0x2800, 0, 0)},
      {"response code not zero", header(0x8003, 0, 0)},
      {"pointer to itself", cat(header(0, 1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", cat(header(0, 1, 0), {0xC0, 14, 0, 0, 1, 0, 1})},
      {"pointer loop through a label", cat(header(0, 1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer cut short", cat(header(0, 1, 0), {0xC0})},
      {"reserved label type", cat(header(0, 1, 0), {0x40, 0, 0, 1, 0, 1})},
      {"label past the end", cat(header(0, 1, 0), {5, 'a', 'b'})},
      {"name over 255 bytes", tooLongName},
      {"A record of 3 bytes", withRecord(dns::A, {1, 2, 3})},
      {"AAAA record of 4 bytes", withRecord(dns::AAAA, {1, 2, 3, 4})},
      {"SRV shorter than 7 bytes", withRecord(dns::SRV, {0, 0, 0, 0, 0, 1})},
      {"SRV target beyond its rdata", withRecord(dns::SRV, cat({0, 0, 0, 0, 0, 80}, wireName({"h", "local"})), 8)},
      {"TXT string past its rdata", withRecord(dns::TXT, {5, 'a', 'b'})},
      {"PTR with bytes after the name", withRecord(dns::PTR, cat(wireName({"b"}), {7}))},
      {"rdata past the packet", withRecord(dns::A, {1, 2, 3, 4}, 40)},
      {"NSEC bitmap of length 0", withRecord(dns::NSEC, cat(wireName({"a"}), {0, 0}))},
      {"NSEC bitmap of length 33", withRecord(dns::NSEC, cat(wireName({"a"}), cat({0, 33}, Bytes(33, 0))))},
      {"NSEC windows out of order", withRecord(dns::NSEC, cat(wireName({"a"}), {1, 1, 0x40, 0, 1, 0x40}))},
      {"NSEC bitmap cut short", withRecord(dns::NSEC, cat(wireName({"a"}), {0, 4, 0x40}))},
      {"larger than an mDNS packet", cat(header(0, 0, 0), Bytes(kMaxMdnsPacket, 0))},
  };
  // The pointer cases start their name at offset 12: a pointer there to 12 points at itself, one
  // to 14 points ahead, and label a followed by a pointer back to 12 loops. Flags 0x2800 give
  // opcode 5 and 0x8003 gives response code 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the SRV target case, rdlen 8 covers the six fixed bytes but only two of the target's
    // nine. The NSEC cases give a window of length 0, one of length 33, window 1 before window 0,
    // and a length of 4 with one byte present.
    auto r = parseDnsPacket(c.bytes);
    EXPECT_FALSE(r);
  }
}

TEST(DnsPacket, AcceptsWhatPeersSend) {
  // Compressed names inside record data, a backwards chain of two pointers,
  // a TTL with the top bit (read as 0), an unknown type kept raw, and a
  // name ending in a pointer into an earlier record's data.
  Bytes b = cat(header(0x8400, 0, 3), wireName({"_t", "_tcp", "local"}));  // name at 12
  // The owner name runs from offset 12 to 26 and type, class, TTL and rdlength follow up to 36, so
  // the rdata and its label x start at 37 and then point back to 12.
  b = cat(b, {0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'x', 0xC0, 12});          // PTR → x._t._tcp.local (x at 37)
  // The owner is a pointer to 37, which holds x and a second pointer to 12. Class 0x8001 carries
  // the cache-flush bit, TTL 0x80000000 is read as 0, and the target reuses offset 37.
  b = cat(b, {0xC0, 37, 0, 33, 0x80, 1, 0x80, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 80, 0xC0, 37});  // SRV, TTL top bit
  // Type 99 is unknown, so its two rdata bytes are kept as RawData.
  b = cat(b, {0xC0, 37, 0, 99, 0, 1, 0, 0, 0, 1, 0, 2, 0xAB, 0xCD});                       // type 99
  auto p = parseDnsPacket(b);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(std::get<PtrData>(p->answers[0].data).target, (DnsName{"x", "_t", "_tcp", "local"}));
  const auto& srv = p->answers[1];
  EXPECT_EQ(srv.name, (DnsName{"x", "_t", "_tcp", "local"}));
  EXPECT_EQ(srv.ttl, 0u);
  EXPECT_TRUE(srv.cacheFlush);
  EXPECT_EQ(std::get<SrvData>(srv.data).port, 80);
  EXPECT_EQ(std::get<RawData>(p->answers[2].data).bytes, (Bytes{0xAB, 0xCD}));
}

TEST(DnsPacket, NsecBitmapsAcrossWindows) {
  DnsPacket p;
  // The types go in unsorted, with A twice and 263 in the second 256-type window; they come back
  // sorted with the duplicate gone.
  p.answers = {nsecRecord(N("h.local"), {dns::AAAA, dns::A, 256 + 7, dns::A}, 120)};
  auto back = parseDnsPacket(encodeDnsPacket(p).value()).value();
  EXPECT_EQ(std::get<NsecData>(back.answers[0].data).types, (std::vector<uint16_t>{dns::A, dns::AAAA, 263}));
  EXPECT_EQ(std::get<NsecData>(back.answers[0].data).next, N("h.local"));
}

TEST(DnsPacket, WriterRefusesWhatReadersWould) {
  struct Case {
    const char* what;
    DnsRecord record;
  } cases[] = {
      {"label of 64 bytes", aRecord(DnsName{std::string(64, 'a'), "local"}, {}, 1)},
      {"empty label", aRecord(DnsName{"a", "", "local"}, {}, 1)},
      {"name over 255 bytes", aRecord(DnsName(5, std::string(60, 'a')), {}, 1)},
      {"TXT string over 255 bytes", txtRecord(N("a.local"), {std::string(256, 'x')}, 1)},
      {"data of another type", DnsRecord{N("a.local"), dns::SRV, dns::ClassIN, false, 1, AData{}}},
  };
  // The five 60-byte labels need 5 × 61 + 1 = 306 bytes, and the last case pairs type SRV with A
  // data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsPacket p;
    p.answers = {c.record};
    EXPECT_FALSE(encodeDnsPacket(p));
  }
  DnsPacket big;
  // Forty records, each with 256 bytes of TXT rdata, come to over ten thousand bytes, more than
  // the encoder lets into one packet.
  for (int i = 0; i < 40; ++i) big.answers.push_back(txtRecord(N("a.local"), {std::string(255, 'x')}, 1));
  EXPECT_FALSE(encodeDnsPacket(big));
}

TEST(DnsName, TextAndComparison) {
  // A trailing dot is accepted and adds no label; an empty label or one of 64 bytes is refused.
  EXPECT_EQ(N("a.b.local."), (DnsName{"a", "b", "local"}));
  EXPECT_FALSE(dnsName("a..local"));
  EXPECT_FALSE(dnsName(std::string(64, 'x') + ".local"));
  EXPECT_TRUE(sameDnsName(N("Desk.LOCAL"), N("desk.local")));
  EXPECT_FALSE(sameDnsName(N("desk.local"), N("desk2.local")));
  // Suffix matching ignores case, and a name shorter than the suffix never matches.
  EXPECT_TRUE(dnsNameEndsWith(N("x._t._tcp.local"), N("_T._tcp.local")));
  EXPECT_FALSE(dnsNameEndsWith(N("local"), N("_t.local")));
}

}  // namespace
}  // namespace tandemly
