/*
 * Builds the full record set of one MdnsService for one interface's addresses, and picks from it
 * the announcement, the goodbye, or the answer to a query, dropping answers the querier already
 * holds. The second half is the browse cache. add keeps the records of the browsed type and of the
 * hosts its SRVs name, and put stores them per lower-cased name and type with an expiry.
 * takeUpdated, missing and knownAnswers read that store to report complete entries, ask for what
 * is lacking and build the next query's known-answer list. Time-based removal happens only when
 * expire or a cache-flush record triggers it.
 */
#include "core/mdns_service.h"

#include <algorithm>

namespace tandemly {
namespace {

// The DNS-SD service enumeration name, answered with a PTR to the service type.
const DnsName& serviceEnumerationName() {
  static const DnsName name = {"_services", "_dns-sd", "_udp", "local"};
  return name;
}

// Lower-cases only ASCII letters, matching the ASCII-only case rule of sameDnsName. Dots inside
// labels stay escaped, so {"a.b"} and {"a","b"} get different keys.
std::string keyText(const DnsName& name) {
  std::string s = dnsNameText(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// TTL and cache-flush bit are ignored, so a known answer or repeat with another TTL still counts
// as the same record.
bool sameRecord(const DnsRecord& a, const DnsRecord& b) {
  return a.type == b.type && a.cls == b.cls && sameDnsName(a.name, b.name) && a.data == b.data;
}

// A linear scan keeps first-seen order and drops repeats, such as the A records added by both a
// PTR and an SRV question.
void addOnce(std::vector<DnsRecord>& list, const DnsRecord& r) {
  for (const auto& x : list)
    if (sameRecord(x, r)) return;
  list.push_back(r);
}

struct ServiceRecords {
  DnsRecord ptr, srv, txt, enumPtr, hostNsec, instanceNsec;
  std::vector<DnsRecord> a, aaaa;
};

// SRV, address and NSEC records use the 120 s host TTL; both PTRs and the TXT use 4500 s. With
// only v4 addresses, hostNsec lists just A, which tells a querier that no AAAA exists.
ServiceRecords recordsOf(const MdnsService& svc, const MdnsHostAddresses& addrs) {
  DnsName instance = svc.instanceName();
  ServiceRecords r;
  r.ptr = ptrRecord(svc.type, instance, kMdnsOtherTtl);
  r.srv = srvRecord(instance, svc.port, svc.host, kMdnsHostTtl);
  r.txt = txtRecord(instance, svc.txt, kMdnsOtherTtl);
  r.enumPtr = ptrRecord(serviceEnumerationName(), svc.type, kMdnsOtherTtl);
  for (const auto& a : addrs.v4) r.a.push_back(aRecord(svc.host, a, kMdnsHostTtl));
  for (const auto& a : addrs.v6) r.aaaa.push_back(aaaaRecord(svc.host, a, kMdnsHostTtl));
  std::vector<uint16_t> hostTypes;
  if (!addrs.v4.empty()) hostTypes.push_back(dns::A);
  if (!addrs.v6.empty()) hostTypes.push_back(dns::AAAA);
  r.hostNsec = nsecRecord(svc.host, hostTypes, kMdnsHostTtl);
  // Says the instance name has only SRV and TXT, for questions of other types about it.
  r.instanceNsec = nsecRecord(instance, {dns::TXT, dns::SRV}, kMdnsHostTtl);
  return r;
}

// RFC 6762 section 7.1: an answer the querier holds with at least half its
// TTL left is not sent again.
bool knownToQuerier(const DnsRecord& r, const DnsPacket& query) {
  for (const auto& k : query.answers)
    if (sameRecord(k, r) && uint64_t(k.ttl) * 2 >= r.ttl) return true;
  return false;
}

DnsPacket responsePacket() {
  DnsPacket p;
  p.flags = dns::FlagResponse | dns::FlagAuthoritative;
  return p;
}

}  // namespace

DnsName MdnsService::instanceName() const {
  DnsName n{instance};
  n.insert(n.end(), type.begin(), type.end());
  return n;
}

DnsPacket mdnsAnnouncement(const MdnsService& svc, const MdnsHostAddresses& addrs, bool goodbye) {
  ServiceRecords r = recordsOf(svc, addrs);
  DnsPacket p = responsePacket();
  if (goodbye) {
    // Only the records of the service go: the host name may be shared with
    // the system's own responder, whose address records must stay cached.
    for (DnsRecord rec : {r.ptr, r.srv, r.txt}) {
      rec.ttl = 0;
      p.answers.push_back(std::move(rec));
    }
    return p;
  }
  p.answers = {r.ptr, r.srv, r.txt};
  p.answers.insert(p.answers.end(), r.a.begin(), r.a.end());
  p.answers.insert(p.answers.end(), r.aaaa.begin(), r.aaaa.end());
  // The NSECs go in additionals, so a cache learns at once which types the instance and host lack.
  p.additionals = {r.instanceNsec, r.hostNsec};
  return p;
}

std::optional<DnsPacket> mdnsAnswer(const DnsPacket& query, const MdnsService& svc, const MdnsHostAddresses& addrs) {
  // Only queries get answers.
  if (query.isResponse()) return std::nullopt;
  ServiceRecords r = recordsOf(svc, addrs);
  DnsName instance = svc.instanceName();
  std::vector<DnsRecord> answers, extra;
  auto addAddresses = [&](std::vector<DnsRecord>& to) {
    for (const auto& x : r.a) addOnce(to, x);
    for (const auto& x : r.aaaa) addOnce(to, x);
    // The host NSEC goes along whenever one address family is missing, so the querier stops asking
    // for it.
    if (r.a.empty() || r.aaaa.empty()) addOnce(to, r.hostNsec);
  };

  for (const auto& q : query.questions) {
    // Class IN or ANY only; the unicast-response bit is already split off into unicastResponse.
    if (q.cls != dns::ClassIN && q.cls != dns::ANY) continue;
    bool any = q.type == dns::ANY;
    if (sameDnsName(q.name, svc.type) && (any || q.type == dns::PTR)) {
      addOnce(answers, r.ptr);
      addOnce(extra, r.srv);
      addOnce(extra, r.txt);
      addAddresses(extra);
    } else if (sameDnsName(q.name, serviceEnumerationName()) && (any || q.type == dns::PTR)) {
      addOnce(answers, r.enumPtr);
    } else if (sameDnsName(q.name, instance)) {
      if (any || q.type == dns::SRV) {
        addOnce(answers, r.srv);
        addAddresses(extra);
      }
      if (any || q.type == dns::TXT) addOnce(answers, r.txt);
      // Any other type, for example A, asked of the instance name gets only the NSEC saying that
      // SRV and TXT alone exist.
      if (!any && q.type != dns::SRV && q.type != dns::TXT) addOnce(answers, r.instanceNsec);
    } else if (sameDnsName(q.name, svc.host)) {
      bool wantA = any || q.type == dns::A;
      bool wantAaaa = any || q.type == dns::AAAA;
      if (wantA)
        for (const auto& x : r.a) addOnce(answers, x);
      if (wantAaaa)
        for (const auto& x : r.aaaa) addOnce(answers, x);
      // RFC 6762 section 6.1: say at once that a type does not exist.
      if ((wantA && r.a.empty()) || (wantAaaa && r.aaaa.empty()) || (!wantA && !wantAaaa))
        addOnce(answers, r.hostNsec);
      // An A question also gets the AAAA records as additionals, and the reverse, so both families
      // arrive together.
      if (q.type == dns::A)
        for (const auto& x : r.aaaa) addOnce(extra, x);
      if (q.type == dns::AAAA)
        for (const auto& x : r.a) addOnce(extra, x);
    }
  }

  // Suppression comes before the emptiness check, so a query whose known answers cover everything
  // gets no packet. Additionals already in the answers or known to the querier are dropped too.
  std::erase_if(answers, [&](const DnsRecord& x) { return knownToQuerier(x, query); });
  if (answers.empty()) return std::nullopt;
  std::erase_if(extra, [&](const DnsRecord& x) {
    return knownToQuerier(x, query) ||
           std::any_of(answers.begin(), answers.end(), [&](const DnsRecord& a) { return sameRecord(a, x); });
  });
  DnsPacket p = responsePacket();
  p.answers = std::move(answers);
  p.additionals = std::move(extra);
  return p;
}

DnsPacket legacyUnicastForm(DnsPacket response, const DnsPacket& query) {
  response.id = query.id;
  response.questions = query.questions;
  for (auto* section : {&response.answers, &response.authorities, &response.additionals})
    for (auto& r : *section) {
      // Example: 4500 becomes 10, 120 becomes 10, and 0 stays 0.
      r.ttl = std::min<uint32_t>(r.ttl, 10);
      r.cacheFlush = false;
    }
  return response;
}

DnsPacket mdnsBrowseQuery(const DnsName& type, std::vector<DnsRecord> knownAnswers) {
  DnsPacket p;
  // A QM question, so answers come back on the group where every browser hears them.
  p.questions.push_back(DnsQuestion{type, dns::PTR, dns::ClassIN, false});
  p.answers = std::move(knownAnswers);
  return p;
}

// ---- browse cache ----

namespace {
// Bounds what a flood of records can make a browser hold.
constexpr size_t kMaxCachedNames = 1024;
constexpr size_t kMaxRecordsPerName = 256;
}  // namespace

void MdnsBrowseCache::put(const DnsRecord& r, Clock::time_point now) {
  // Names compare by their lower-cased text, so "Dev.local" and "dev.local" share one slot per
  // type.
  auto key = std::make_pair(keyText(r.name), r.type);
  auto it = records_.find(key);
  // Only the held record with the same data goes; other records for the name and type stay.
  if (r.ttl == 0) {
    // A goodbye (RFC 6762 section 10.1).
    if (it != records_.end()) {
      std::erase_if(it->second, [&](const Held& h) { return h.record.data == r.data; });
      if (it->second.empty()) records_.erase(it);
    }
    return;
  }
  if (it == records_.end()) {
    // Past 1024 names, new names are dropped silently; names already held still get updates.
    if (records_.size() >= kMaxCachedNames) return;
    it = records_.emplace(key, std::vector<Held>{}).first;
  }
  auto& held = it->second;
  // RFC 6762 section 10.2: a cache-flush record replaces what was heard
  // more than a second ago.
  if (r.cacheFlush)
    std::erase_if(held, [&](const Held& h) { return h.received + std::chrono::seconds(1) < now; });
  Clock::time_point expires = now + std::chrono::seconds(r.ttl);
  // The same data only refreshes its TTL, time received and expiry.
  for (auto& h : held)
    if (h.record.data == r.data) {
      h.record.ttl = r.ttl;
      h.received = now;
      h.expires = expires;
      return;
    }
  if (held.size() >= kMaxRecordsPerName) return;
  held.push_back(Held{r, now, expires});
}

const std::vector<MdnsBrowseCache::Held>* MdnsBrowseCache::find(const DnsName& name, uint16_t type) const {
  auto it = records_.find(std::make_pair(keyText(name), type));
  return it == records_.end() ? nullptr : &it->second;
}

void MdnsBrowseCache::add(const DnsPacket& p, Clock::time_point now) {
  // Only class IN counts; the cache-flush bit is already split off into cacheFlush.
  if (!p.isResponse()) return;
  std::vector<const DnsRecord*> all;
  for (const auto* section : {&p.answers, &p.authorities, &p.additionals})
    for (const auto& r : *section)
      if (r.cls == dns::ClassIN) all.push_back(&r);
  // Services first, so that the address records of their hosts, wherever
  // they stand in the packet, are known to be wanted.
  for (const DnsRecord* r : all) {
    if (r->type == dns::PTR && sameDnsName(r->name, type_)) {
      const auto& target = std::get<PtrData>(r->data).target;
      // Example: type {_tandemly,_tcp,local} accepts target {dev1,_tandemly,_tcp,local}, but not a
      // name two or more labels deeper, nor one under another type.
      if (target.size() == type_.size() + 1 && dnsNameEndsWith(target, type_)) put(*r, now);
    } else if ((r->type == dns::SRV || r->type == dns::TXT) && r->name.size() == type_.size() + 1 &&
               dnsNameEndsWith(r->name, type_)) {
      put(*r, now);
    }
  }
  // Hosts come from every cached SRV, including ones from earlier packets, so addresses heard
  // later are still kept.
  std::set<std::string> hosts;
  for (const auto& [key, held] : records_)
    if (key.second == dns::SRV)
      for (const auto& h : held) hosts.insert(keyText(std::get<SrvData>(h.record.data).target));
  for (const DnsRecord* r : all)
    if ((r->type == dns::A || r->type == dns::AAAA) && hosts.count(keyText(r->name))) put(*r, now);
}

void MdnsBrowseCache::expire(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    // An expiry equal to now already counts as gone.
    std::erase_if(it->second, [&](const Held& h) { return h.expires <= now; });
    it = it->second.empty() ? records_.erase(it) : std::next(it);
  }
}

void MdnsBrowseCache::clear() {
  records_.clear();
  reported_.clear();
}

std::optional<MdnsServiceEntry> MdnsBrowseCache::entryFor(const std::string& instance) const {
  DnsName name{instance};
  name.insert(name.end(), type_.begin(), type_.end());
  const auto* srv = find(name, dns::SRV);
  const auto* txt = find(name, dns::TXT);
  // Both SRV and TXT are needed before an entry is made.
  if (!srv || !txt) return std::nullopt;
  // When several SRV or TXT records are held, the first one held is used.
  const auto& s = std::get<SrvData>(srv->front().record.data);
  MdnsServiceEntry e;
  e.instance = instance;
  e.host = s.target;
  e.port = s.port;
  e.txt = std::get<TxtData>(txt->front().record.data).strings;
  if (const auto* a = find(s.target, dns::A))
    for (const auto& h : *a) e.ipv4.push_back(std::get<AData>(h.record.data).addr);
  if (const auto* a = find(s.target, dns::AAAA))
    for (const auto& h : *a) e.ipv6.push_back(std::get<AaaaData>(h.record.data).addr);
  // Without any address the entry counts as incomplete and is not returned.
  if (e.ipv4.empty() && e.ipv6.empty()) return std::nullopt;
  return e;
}

std::vector<MdnsServiceEntry> MdnsBrowseCache::takeUpdated() {
  std::vector<MdnsServiceEntry> out;
  std::set<std::string> present;
  if (const auto* ptrs = find(type_, dns::PTR)) {
    for (const auto& h : *ptrs) {
      // The instance is the first label of the PTR target; add admits only targets exactly one
      // label under the type.
      const std::string& instance = std::get<PtrData>(h.record.data).target.front();
      present.insert(instance);
      auto e = entryFor(instance);
      if (!e) continue;
      auto it = reported_.find(instance);
      // An entry equal to the one last reported is skipped, so each change is reported once.
      if (it != reported_.end() && it->second == *e) continue;
      reported_[instance] = *e;
      out.push_back(std::move(*e));
    }
  }
  // A withdrawn instance is reported again when it comes back.
  std::erase_if(reported_, [&](const auto& kv) { return !present.count(kv.first); });
  return out;
}

std::vector<DnsQuestion> MdnsBrowseCache::missing() const {
  std::vector<DnsQuestion> out;
  const auto* ptrs = find(type_, dns::PTR);
  if (!ptrs) return out;
  for (const auto& h : *ptrs) {
    const DnsName& name = std::get<PtrData>(h.record.data).target;
    const auto* srv = find(name, dns::SRV);
    if (!srv) out.push_back(DnsQuestion{name, dns::SRV, dns::ClassIN, false});
    if (!find(name, dns::TXT)) out.push_back(DnsQuestion{name, dns::TXT, dns::ClassIN, false});
    if (srv) {
      const DnsName& host = std::get<SrvData>(srv->front().record.data).target;
      // Asks only for A when the host has neither family; a responder may add the AAAA records as
      // additionals.
      if (!find(host, dns::A) && !find(host, dns::AAAA)) out.push_back(DnsQuestion{host, dns::A, dns::ClassIN, false});
    }
  }
  return out;
}

std::vector<DnsRecord> MdnsBrowseCache::knownAnswers(Clock::time_point now) const {
  std::vector<DnsRecord> out;
  const auto* ptrs = find(type_, dns::PTR);
  if (!ptrs) return out;
  for (const auto& h : *ptrs) {
    // Truncated to whole seconds; an expired record gives zero or less and is skipped below.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(h.expires - now).count();
    // Example: TTL 4500. With 2250 s left it is skipped, with 2251 s left it is sent with TTL
    // 2251. This matches the at-least-half rule the responder side applies.
    if (left * 2 <= int64_t(h.record.ttl)) continue;
    DnsRecord r = h.record;
    r.ttl = uint32_t(left);
    r.cacheFlush = false;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tandemly
