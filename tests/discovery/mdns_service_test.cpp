/*
 * Checks the mDNS responder and browser built on the packet codec. mdnsAnswer turns a query into a
 * response for one MdnsService and its host addresses, or into nothing when no question is ours;
 * legacyUnicastForm adapts that response for a plain DNS querier. mdnsAnnouncement gives the
 * unsolicited announcement and, with its third argument true, the goodbye. MdnsBrowseCache takes
 * received packets with their arrival time, reports each complete instance through takeUpdated,
 * and shapes the next query through missing and knownAnswers, while expire and clear age or reset
 * it.
 */
#include "core/mdns_service.h"

#include <gtest/gtest.h>

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DnsName N(std::string_view s) { return dnsName(s).value(); }

MdnsService service() {
  return MdnsService{"0123456789abcdef", N("_tandemly._tcp.local"), N("desk.local"), 47823,
                     {"id=0123456789abcdef", "name=Desk", "group=00ff"}};
}
// One IPv4 address and no IPv6 one, so every response that needs the host's addresses adds an NSEC
// for the host to deny AAAA.
const MdnsHostAddresses kAddrs{{{10, 0, 0, 1}}, {}};

DnsPacket query(std::initializer_list<DnsQuestion> qs) {
  DnsPacket p;
  p.questions = qs;
  return p;
}

// "type name" of every record, for compact expectations.
std::vector<std::string> kinds(const std::vector<DnsRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    // A type outside the six listed shows as ?, so an unexpected record still appears in a failed
    // comparison.
    std::string t = r.type == dns::PTR ? "PTR" : r.type == dns::SRV ? "SRV" : r.type == dns::TXT ? "TXT"
                  : r.type == dns::A ? "A" : r.type == dns::AAAA ? "AAAA" : r.type == dns::NSEC ? "NSEC" : "?";
    out.push_back(t + " " + dnsNameText(r.name));
  }
  return out;
}

TEST(MdnsAnswer, AnswersEachQuestionWithWhatABrowserNeedsNext) {
  const std::string inst = "0123456789abcdef._tandemly._tcp.local";
  struct Case {
    const char* what;
    DnsQuestion q;
    std::vector<std::string> answers, additionals;
  } cases[] = {
      {"browse", {N("_tandemly._tcp.local"), dns::PTR},
       {"PTR _tandemly._tcp.local"},
       {"SRV " + inst, "TXT " + inst, "A desk.local", "NSEC desk.local"}},
      {"service enumeration", {N("_services._dns-sd._udp.local"), dns::PTR}, {"PTR _services._dns-sd._udp.local"}, {}},
      {"resolve", {N(inst), dns::SRV}, {"SRV " + inst}, {"A desk.local", "NSEC desk.local"}},
      {"TXT", {N(inst), dns::TXT}, {"TXT " + inst}, {}},
      {"ANY of the instance", {N(inst), dns::ANY}, {"SRV " + inst, "TXT " + inst}, {"A desk.local", "NSEC desk.local"}},
      {"host address, any case", {N("DESK.local"), dns::A}, {"A desk.local"}, {}},
      {"IPv6 address we lack: NSEC", {N("desk.local"), dns::AAAA}, {"NSEC desk.local"}, {"A desk.local"}},
      {"other type of the instance: NSEC", {N(inst), dns::AAAA}, {"NSEC " + inst}, {}},
  };
  // The additionals are what the asker would otherwise query next: a browse gets SRV, TXT and the
  // host's A, while a resolve gets only the host's records. NSEC stands in for the absent AAAA,
  // and a type the instance lacks is answered by the instance's own NSEC.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each question is asked alone, and every response must also encode, not just be well formed
    // in memory.
    auto r = mdnsAnswer(query({c.q}), service(), kAddrs);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isResponse());
    EXPECT_EQ(kinds(r->answers), c.answers);
    EXPECT_EQ(kinds(r->additionals), c.additionals);
    EXPECT_TRUE(encodeDnsPacket(*r));
  }
}

TEST(MdnsAnswer, StaysSilentWhenNothingIsOurs) {
  // A foreign service type, a foreign host, class 3 and a packet flagged as a response all get no
  // reply.
  EXPECT_FALSE(mdnsAnswer(query({{N("_other._tcp.local"), dns::PTR}}), service(), kAddrs));
  EXPECT_FALSE(mdnsAnswer(query({{N("laptop.local"), dns::A}}), service(), kAddrs));
  EXPECT_FALSE(mdnsAnswer(query({{N("_tandemly._tcp.local"), dns::PTR, 3}}), service(), kAddrs));  // class CH
  DnsPacket response = query({{N("_tandemly._tcp.local"), dns::PTR}});
  response.flags = dns::FlagResponse;
  EXPECT_FALSE(mdnsAnswer(response, service(), kAddrs));
}

TEST(MdnsAnswer, KnownAnswersWithHalfTheirTtlAreSuppressed) {
  auto ptr = mdnsAnnouncement(service(), kAddrs).answers[0];
  DnsPacket q = query({{N("_tandemly._tcp.local"), dns::PTR}});
  // A known answer with exactly half of kMdnsOtherTtl left suppresses the PTR, and since it was
  // the only answer the whole response is dropped; one second less and the record is sent again.
  ptr.ttl = kMdnsOtherTtl / 2;
  q.answers = {ptr};
  EXPECT_FALSE(mdnsAnswer(q, service(), kAddrs));
  q.answers[0].ttl = kMdnsOtherTtl / 2 - 1;  // about to expire at the querier
  EXPECT_TRUE(mdnsAnswer(q, service(), kAddrs));
}

TEST(MdnsAnswer, LegacyUnicastEchoesTheQuery) {
  DnsPacket q = query({{N("_tandemly._tcp.local"), dns::PTR}});
  q.id = 0x4242;
  // The query's ID and questions are copied into the response, and additionals are capped at TTL
  // 10 with no cache-flush bit.
  auto r = legacyUnicastForm(*mdnsAnswer(q, service(), kAddrs), q);
  EXPECT_EQ(r.id, 0x4242);
  EXPECT_EQ(r.questions, q.questions);
  for (const auto& rec : r.additionals) {
    EXPECT_LE(rec.ttl, 10u);
    EXPECT_FALSE(rec.cacheFlush);
  }
}

TEST(MdnsAnnouncement, GoodbyeWithdrawsOnlyTheService) {
  auto hello = mdnsAnnouncement(service(), kAddrs);
  // No AAAA appears because kAddrs has no IPv6 address.
  EXPECT_EQ(kinds(hello.answers).size(), 4u);  // PTR, SRV, TXT, A
  auto bye = mdnsAnnouncement(service(), kAddrs, true);
  // The host's address records may belong to the system's responder too.
  ASSERT_EQ(kinds(bye.answers), (std::vector<std::string>{"PTR _tandemly._tcp.local",
                                                          "SRV 0123456789abcdef._tandemly._tcp.local",
                                                          "TXT 0123456789abcdef._tandemly._tcp.local"}));
  // TTL 0 tells caches to drop these records at once.
  for (const auto& r : bye.answers) EXPECT_EQ(r.ttl, 0u);
}

// ---- browsing ----

const Clock::time_point t0{};

TEST(MdnsBrowseCache, ReportsACompleteEntryOnceUntilItChanges) {
  // Only instances of this service type are cached.
  MdnsBrowseCache cache(N("_tandemly._tcp.local"));
  auto hello = mdnsAnnouncement(service(), kAddrs);
  cache.add(hello, t0);
  auto got = cache.takeUpdated();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instance, "0123456789abcdef");
  EXPECT_EQ(got[0].port, 47823);
  EXPECT_EQ(got[0].txt, service().txt);
  EXPECT_EQ(got[0].ipv4, (std::vector<std::array<uint8_t, 4>>{{10, 0, 0, 1}}));
  EXPECT_EQ(got[0].host, N("desk.local"));

  // Identical records a second later change nothing, so nothing is reported.
  cache.add(hello, t0 + 1s);  // the second announcement
  EXPECT_TRUE(cache.takeUpdated().empty());

  auto moved = mdnsAnnouncement(service(), MdnsHostAddresses{{{10, 0, 0, 9}}, {}});
  cache.add(moved, t0 + 5s);  // cache-flush replaces the old address
  got = cache.takeUpdated();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ipv4, (std::vector<std::array<uint8_t, 4>>{{10, 0, 0, 9}}));

  // clear forgets what was reported, so the same records report again.
  cache.clear();  // a new browse round reports it again
  cache.add(moved, t0 + 60s);
  EXPECT_EQ(cache.takeUpdated().size(), 1u);
}

TEST(MdnsBrowseCache, AddressesOfOneHostInOneSecondAreKeptInOrder) {
  MdnsBrowseCache cache(N("_tandemly._tcp.local"));
  cache.add(mdnsAnnouncement(service(), MdnsHostAddresses{{{10, 0, 0, 1}}, {}}), t0);
  // This comes 200 ms after the first announcement, inside one second, so the flush bit does not
  // evict the earlier address and both are listed in arrival order.
  cache.add(mdnsAnnouncement(service(), MdnsHostAddresses{{{192, 168, 1, 5}}, {}}), t0 + 200ms);
  auto got = cache.takeUpdated();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().ipv4, (std::vector<std::array<uint8_t, 4>>{{10, 0, 0, 1}, {192, 168, 1, 5}}));
}

TEST(MdnsBrowseCache, GoodbyeAndExpiryForgetTheInstance) {
  MdnsBrowseCache cache(N("_tandemly._tcp.local"));
  cache.add(mdnsAnnouncement(service(), kAddrs), t0);
  EXPECT_EQ(cache.takeUpdated().size(), 1u);
  // The goodbye's TTL 0 removes the instance: nothing is reported and nothing is left to ask for.
  cache.add(mdnsAnnouncement(service(), kAddrs, true), t0 + 1s);
  EXPECT_TRUE(cache.takeUpdated().empty());
  EXPECT_TRUE(cache.missing().empty());
  cache.add(mdnsAnnouncement(service(), kAddrs), t0 + 2s);
  EXPECT_EQ(cache.takeUpdated().size(), 1u);  // back again: reported again

  // At kMdnsHostTtl after the last announcement, the SRV and A records expire while the
  // longer-lived PTR remains, so the cache asks for the SRV again.
  cache.expire(t0 + 2s + std::chrono::seconds(kMdnsHostTtl));  // SRV and A gone, PTR left
  EXPECT_TRUE(cache.takeUpdated().empty());
  auto q = cache.missing();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].type, dns::SRV);
}

TEST(MdnsBrowseCache, AsksForWhatIsMissingAndIgnoresStrangers) {
  MdnsBrowseCache cache(N("_tandemly._tcp.local"));
  DnsPacket p;
  p.flags = dns::FlagResponse;
  DnsName inst = {"abc", "_tandemly", "_tcp", "local"};
  p.answers = {ptrRecord(N("_tandemly._tcp.local"), inst, 4500),
               ptrRecord(N("_tandemly._tcp.local"), N("x.y._other._tcp.local"), 4500),  // not an instance of ours
               aRecord(N("stranger.local"), {1, 2, 3, 4}, 120)};
  // The second PTR points to a name that is not one label under our type, and stranger.local is no
  // instance's host, so neither is cached.
  cache.add(p, t0);
  // With only the PTR known, the SRV and TXT are asked for, and the PTR is the single known
  // answer.
  auto q = cache.missing();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].type, dns::SRV);
  EXPECT_EQ(q[1].type, dns::TXT);
  EXPECT_EQ(cache.knownAnswers(t0).size(), 1u);

  p.answers = {srvRecord(inst, 1, N("h.local"), 120), txtRecord(inst, {}, 4500)};
  cache.add(p, t0);
  // The SRV names h.local, so the host's A record is now what is missing.
  q = cache.missing();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].name, N("h.local"));
  EXPECT_EQ(q[0].type, dns::A);

  // A known answer is only offered while more than half its TTL is left.
  EXPECT_TRUE(cache.knownAnswers(t0 + std::chrono::seconds(kMdnsOtherTtl / 2)).empty());
}

TEST(MdnsBrowseCache, FloodOfInstancesIsBounded) {
  MdnsBrowseCache cache(N("_t._tcp.local"));
  // 5000 distinct instances arrive at one instant.
  for (int i = 0; i < 5000; ++i) {
    DnsPacket p;
    p.flags = dns::FlagResponse;
    DnsName inst = {"i" + std::to_string(i), "_t", "_tcp", "local"};
    p.answers = {ptrRecord(N("_t._tcp.local"), inst, 4500), srvRecord(inst, 1, N("h.local"), 120)};
    cache.add(p, t0);
  }
  // The caps hold: at most 256 instances are offered as known answers, with at most two missing
  // questions for each.
  EXPECT_LE(cache.knownAnswers(t0).size(), 256u);
  EXPECT_LE(cache.missing().size(), 2 * 256u);
}

}  // namespace
}  // namespace tandemly
