/*
 * Converts DNS messages to and from wire bytes for multicast DNS. parseDnsPacket checks the
 * header, then reads the questions and the three record sections through Reader, which bounds
 * every read and follows compression pointers only backwards; readRecord decodes PTR, SRV, TXT, A,
 * AAAA and NSEC data and keeps other types as raw bytes. encodeDnsPacket writes through Writer,
 * which remembers where each name suffix was written so that later names can point at it, and
 * writeRecord patches in each record's data length after writing the data. Labels compare with
 * ASCII case folding, both when matching names and when picking compression targets.
 */
#include "core/mdns_packet.h"

#include <algorithm>
#include <map>

namespace tandemly {
namespace {

// Only A–Z fold; bytes from 0x80 up compare exactly.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameLabel(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Wire length of a name: a length byte per label plus the root byte.
size_t wireLength(const DnsName& name) {
  // Starts at 1 for the root byte; for _tandemly._tcp.local this gives 1 + 10 + 5 + 6 = 22.
  size_t n = 1;
  for (const auto& l : name) n += 1 + l.size();
  return n;
}

// The root name (no labels) passes with a wire length of 1.
Status checkName(const DnsName& name) {
  for (const auto& l : name) {
    if (l.empty()) return fail("dns: empty label");
    if (l.size() > kMaxDnsLabel) return fail("dns: label longer than 63 bytes");
  }
  if (wireLength(name) > kMaxDnsName) return fail("dns: name longer than 255 bytes");
  return {};
}

// ---- reading ----

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> p) : p_(p) {}

  size_t pos() const { return pos_; }
  // Cannot underflow: every read checks left() before moving pos_.
  size_t left() const { return p_.size() - pos_; }

  Result<uint8_t> u8() {
    if (left() < 1) return fail("dns: truncated");
    return p_[pos_++];
  }
  Result<uint16_t> u16() {
    if (left() < 2) return fail("dns: truncated");
    // Network byte order: bytes 0x01 0xBB give 443.
    uint16_t v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    if (left() < 4) return fail("dns: truncated");
    uint32_t v = uint32_t(p_[pos_]) << 24 | uint32_t(p_[pos_ + 1]) << 16 | uint32_t(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> bytes(size_t n) {
    if (left() < n) return fail("dns: truncated");
    auto s = p_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A possibly compressed name starting here; the reader moves past its
  // in-place part, which must end at or before end.
  Result<DnsName> name(size_t end) {
    DnsName out;
    size_t at = pos_;
    size_t floor = pos_;  // every pointer must go below all that was read
    // Counts across jumps as well, so a chain of pointers cannot assemble a name longer than 255
    // bytes.
    size_t wire = 1;
    bool jumped = false;
    while (true) {
      // Before the first jump the name may not run past end, the record's limit; after a jump any
      // earlier byte of the packet is allowed.
      if (at >= (jumped ? p_.size() : end)) return fail("dns: truncated name");
      uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= (jumped ? p_.size() : end)) return fail("dns: truncated name");
        // The low 14 bits are an offset from the packet start: 0xC0 0x0C points at byte 12, just
        // past the header.
        size_t target = size_t(len & 0x3F) << 8 | p_[at + 1];
        // Each target must lie below the previous floor, so the offsets strictly decrease and
        // pointer loops cannot run forever.
        if (target >= floor) return fail("dns: compression pointer not backwards");
        // Only the first jump moves the reader, past the two pointer bytes; bytes reached through
        // pointers belong to earlier names.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = floor = target;
        continue;
      }
      // Label types 0x40 and 0x80 are refused rather than skipped.
      if (len & 0xC0) return fail("dns: unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      wire += 1 + len;
      if (wire > kMaxDnsName) return fail("dns: name longer than 255 bytes");
      if (at + 1 + len > (jumped ? p_.size() : end)) return fail("dns: truncated name");
      out.emplace_back(reinterpret_cast<const char*>(&p_[at + 1]), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

Result<TxtData> readTxt(std::span<const uint8_t> rd) {
  TxtData t;
  size_t i = 0;
  while (i < rd.size()) {
    size_t n = rd[i];
    // Each string is a length byte and that many bytes: {3,'a','=','b'} gives "a=b", while a
    // length of 5 with three bytes left fails.
    if (i + 1 + n > rd.size()) return fail("dns: TXT string overruns its record");
    t.strings.emplace_back(reinterpret_cast<const char*>(rd.data() + i + 1), n);
    i += 1 + n;
  }
  // RFC 6763 section 6.1: one empty string means "no strings".
  if (t.strings.size() == 1 && t.strings[0].empty()) t.strings.clear();
  return t;
}

Result<std::vector<uint16_t>> readTypeBitmaps(std::span<const uint8_t> b) {
  std::vector<uint16_t> types;
  int lastWindow = -1;
  size_t i = 0;
  while (i < b.size()) {
    // Each block is a window number, a length of 1 to 32, and that many bitmap bytes.
    if (i + 2 > b.size()) return fail("dns: truncated NSEC bitmap");
    int window = b[i];
    size_t len = b[i + 1];
    // Windows must strictly increase, so a repeated window is refused too.
    if (window <= lastWindow) return fail("dns: NSEC windows out of order");
    if (len < 1 || len > 32) return fail("dns: bad NSEC bitmap length");
    if (i + 2 + len > b.size()) return fail("dns: truncated NSEC bitmap");
    for (size_t k = 0; k < len; ++k)
      for (int bit = 0; bit < 8; ++bit)
        if (b[i + 2 + k] & (0x80 >> bit)) types.push_back(uint16_t(window << 8 | (k * 8 + bit)));
    lastWindow = window;
    i += 2 + len;
  }
  return types;
}

Result<DnsRecord> readRecord(Reader& r) {
  DnsRecord rec;
  // A record's owner name may run to the end of the packet; only its data is bounded by rdlen.
  auto name = r.name(r.pos() + r.left());
  if (!name) return fail(name.error());
  rec.name = std::move(*name);
  auto type = r.u16();
  auto cls = r.u16();
  auto ttl = r.u32();
  auto rdlen = r.u16();
  if (!type || !cls || !ttl || !rdlen) return fail("dns: truncated record");
  rec.type = *type;
  // The top class bit is the cache-flush flag, so class 0x8001 reads as class 1 with cacheFlush
  // set.
  rec.cls = *cls & 0x7FFF;
  rec.cacheFlush = (*cls & 0x8000) != 0;
  // A TTL with the top bit set is read as 0.
  rec.ttl = *ttl > 0x7FFFFFFF ? 0 : *ttl;  // RFC 2181 section 8
  size_t start = r.pos();
  size_t end = start + *rdlen;
  if (*rdlen > r.left()) return fail("dns: record data overruns the packet");

  // Each typed reader must consume exactly rdlen bytes; a PTR name ending before end, for one, is
  // refused.
  auto finish = [&](RecordData d) -> Result<DnsRecord> {
    if (r.pos() != end) return fail("dns: record data length mismatch");
    rec.data = std::move(d);
    return rec;
  };
  auto exactly = [&](size_t n) -> Status {
    if (*rdlen != n) return fail("dns: record data length mismatch");
    return {};
  };

  switch (rec.type) {
    case dns::PTR: {
      auto t = r.name(end);
      if (!t) return fail(t.error());
      return finish(PtrData{std::move(*t)});
    }
    case dns::SRV: {
      // Seven bytes cover the three u16 fields plus at least the root byte of the target, so the
      // three unchecked reads cannot fail.
      if (*rdlen < 7) return fail("dns: short SRV record");
      SrvData s;
      s.priority = *r.u16();
      s.weight = *r.u16();
      s.port = *r.u16();
      auto t = r.name(end);
      if (!t) return fail(t.error());
      s.target = std::move(*t);
      return finish(std::move(s));
    }
    case dns::TXT: {
      // rdlen was checked against left(), so this read of rdlen bytes cannot fail.
      auto t = readTxt(*r.bytes(*rdlen));
      if (!t) return fail(t.error());
      return finish(std::move(*t));
    }
    case dns::A: {
      if (auto s = exactly(4); !s) return fail(s.error());
      AData a;
      auto b = *r.bytes(4);
      std::copy(b.begin(), b.end(), a.addr.begin());
      return finish(a);
    }
    case dns::AAAA: {
      if (auto s = exactly(16); !s) return fail(s.error());
      AaaaData a;
      auto b = *r.bytes(16);
      std::copy(b.begin(), b.end(), a.addr.begin());
      return finish(a);
    }
    case dns::NSEC: {
      NsecData n;
      auto next = r.name(end);
      if (!next) return fail(next.error());
      n.next = std::move(*next);
      // Everything after the next name, up to end, is the type bitmap.
      auto types = readTypeBitmaps(*r.bytes(end - r.pos()));
      if (!types) return fail(types.error());
      n.types = std::move(*types);
      return finish(std::move(n));
    }
    default: {
      auto b = *r.bytes(*rdlen);
      // Unknown types keep their bytes, and writeRecord writes them back unchanged.
      return finish(RawData{Bytes(b.begin(), b.end())});
    }
  }
}

// ---- writing ----

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Writes name, pointing at an earlier copy of its longest known suffix.
  Status name(const DnsName& name, bool compress) {
    // The whole name is checked first, so a bad label fails before any of its bytes are written.
    if (auto s = checkName(name); !s) return s;
    for (size_t i = 0; i < name.size(); ++i) {
      // For a.b.local the keys tried are a.b.local, then b.local, then local; the first one
      // already written turns the rest of the name into a two-byte pointer.
      std::string key = suffixKey(name, i);
      if (compress) {
        if (auto it = offsets_.find(key); it != offsets_.end()) {
          u16(uint16_t(0xC000 | it->second));
          return {};
        }
      }
      // Only offsets below 0x3FFF are kept, within the 14 bits a pointer holds; emplace keeps the
      // first offset written for a suffix, and names written uncompressed still record theirs.
      if (out_.size() < 0x3FFF) offsets_.emplace(std::move(key), uint16_t(out_.size()));
      u8(uint8_t(name[i].size()));
      bytes(name[i]);
    }
    u8(0);
    return {};
  }

  size_t size() const { return out_.size(); }
  void patch16(size_t at, uint16_t v) {
    out_[at] = uint8_t(v >> 8);
    out_[at + 1] = uint8_t(v);
  }
  Bytes take() { return std::move(out_); }

 private:
  static std::string suffixKey(const DnsName& name, size_t from) {
    std::string key;
    for (size_t i = from; i < name.size(); ++i) {
      // Length-prefixed, lowercased labels: Local and local share a key, and a label containing a
      // dot cannot collide with two labels.
      key.push_back(char(name[i].size()));
      for (char c : name[i]) key.push_back(lowerAscii(c));
    }
    return key;
  }

  Bytes out_;
  std::map<std::string, uint16_t> offsets_;
};

bool dataMatchesType(const DnsRecord& r) {
  return std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        // RawData matches any type, so unknown types pass through.
        if constexpr (std::is_same_v<T, PtrData>) return r.type == dns::PTR;
        else if constexpr (std::is_same_v<T, SrvData>) return r.type == dns::SRV;
        else if constexpr (std::is_same_v<T, TxtData>) return r.type == dns::TXT;
        else if constexpr (std::is_same_v<T, AData>) return r.type == dns::A;
        else if constexpr (std::is_same_v<T, AaaaData>) return r.type == dns::AAAA;
        else if constexpr (std::is_same_v<T, NsecData>) return r.type == dns::NSEC;
        else return true;
      },
      r.data);
}

Status writeTypeBitmaps(Writer& w, std::vector<uint16_t> types) {
  // Sorted and deduplicated so windows come out ascending with each bit set once, as
  // readTypeBitmaps expects.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  size_t i = 0;
  while (i < types.size()) {
    int window = types[i] >> 8;
    uint8_t bitmap[32] = {};
    size_t len = 0;
    for (; i < types.size() && (types[i] >> 8) == window; ++i) {
      int low = types[i] & 0xFF;
      bitmap[low / 8] |= uint8_t(0x80 >> (low % 8));
      // Because the types are sorted, the last one sets the length: {1, 33} gives the bytes 0x40 0
      // 0 0 0x40, length 5.
      len = size_t(low / 8) + 1;
    }
    w.u8(uint8_t(window));
    w.u8(uint8_t(len));
    w.bytes(std::string_view(reinterpret_cast<const char*>(bitmap), len));
  }
  return {};
}

Status writeRecord(Writer& w, const DnsRecord& r) {
  if (!dataMatchesType(r)) return fail("dns: record data does not match type " + std::to_string(r.type));
  if (auto s = w.name(r.name, true); !s) return s;
  w.u16(r.type);
  // Clamped the same way readRecord reads it, so TTLs with the top bit set never reach the wire.
  w.u16(uint16_t((r.cls & 0x7FFF) | (r.cacheFlush ? 0x8000 : 0)));
  w.u32(std::min<uint32_t>(r.ttl, 0x7FFFFFFF));
  size_t lenAt = w.size();
  // A placeholder: compressed names make the data length known only after the data is written.
  w.u16(0);
  Status s = std::visit(
      [&](const auto& d) -> Status {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PtrData>) {
          return w.name(d.target, true);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          return w.name(d.target, true);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          // An empty string list goes out as one zero-length string, which readTxt reads back as
          // an empty list.
          if (d.strings.empty()) w.u8(0);
          for (const auto& str : d.strings) {
            if (str.size() > 255) return fail("dns: TXT string longer than 255 bytes");
            w.u8(uint8_t(str.size()));
            w.bytes(str);
          }
          return {};
        } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
          w.bytes(std::string_view(reinterpret_cast<const char*>(d.addr.data()), d.addr.size()));
          return {};
        } else if constexpr (std::is_same_v<T, NsecData>) {
          // Written uncompressed: RFC 4034 section 4.1.1 forbids compressing
          // the next name, and readers differ on whether mDNS relaxes that.
          if (auto s = w.name(d.next, false); !s) return s;
          return writeTypeBitmaps(w, d.types);
        } else {
          w.bytes(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()));
          return {};
        }
      },
      r.data);
  if (!s) return s;
  // If the length sits at offset 40 and the output is 48 bytes after the data, rdlen is 48 − 40 −
  // 2 = 6.
  size_t rdlen = w.size() - lenAt - 2;
  if (rdlen > 0xFFFF) return fail("dns: record data too long");
  w.patch16(lenAt, uint16_t(rdlen));
  return {};
}

}  // namespace

Result<DnsName> dnsName(std::string_view dotted) {
  // One trailing dot is dropped, so "local." and "local" are equal; "" and "." give the root name,
  // and "a..b" fails checkName on its empty label.
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  DnsName out;
  if (dotted.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    out.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (auto s = checkName(out); !s) return fail(s.error());
  return out;
}

std::string dnsNameText(const DnsName& name) {
  std::string out;
  for (const auto& l : name) {
    if (!out.empty()) out.push_back('.');
    for (char c : l) {
      // Escaping keeps a dot inside a label apart from a separator; the root name gives "".
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

bool sameDnsName(const DnsName& a, const DnsName& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLabel);
}

bool dnsNameEndsWith(const DnsName& name, const DnsName& suffix) {
  if (suffix.size() > name.size()) return false;
  // Compares the last labels of name; an empty suffix matches every name.
  return std::equal(suffix.begin(), suffix.end(), name.end() - ptrdiff_t(suffix.size()), sameLabel);
}

DnsRecord ptrRecord(DnsName name, DnsName target, uint32_t ttl) {
  // PTR records are made without the cache-flush bit; every other helper sets it.
  return DnsRecord{std::move(name), dns::PTR, dns::ClassIN, false, ttl, PtrData{std::move(target)}};
}
DnsRecord srvRecord(DnsName name, uint16_t port, DnsName target, uint32_t ttl) {
  return DnsRecord{std::move(name), dns::SRV, dns::ClassIN, true, ttl, SrvData{0, 0, port, std::move(target)}};
}
DnsRecord txtRecord(DnsName name, std::vector<std::string> strings, uint32_t ttl) {
  return DnsRecord{std::move(name), dns::TXT, dns::ClassIN, true, ttl, TxtData{std::move(strings)}};
}
DnsRecord aRecord(DnsName name, std::array<uint8_t, 4> addr, uint32_t ttl) {
  return DnsRecord{std::move(name), dns::A, dns::ClassIN, true, ttl, AData{addr}};
}
DnsRecord aaaaRecord(DnsName name, std::array<uint8_t, 16> addr, uint32_t ttl) {
  return DnsRecord{std::move(name), dns::AAAA, dns::ClassIN, true, ttl, AaaaData{addr}};
}
DnsRecord nsecRecord(DnsName name, std::vector<uint16_t> types, uint32_t ttl) {
  // The NSEC next name is the owner name itself.
  DnsName next = name;
  return DnsRecord{std::move(name), dns::NSEC, dns::ClassIN, true, ttl, NsecData{std::move(next), std::move(types)}};
}

Result<DnsPacket> parseDnsPacket(std::span<const uint8_t> packet) {
  // The size check comes before any read; 12 bytes are the header, so the six unchecked u16 reads
  // cannot fail.
  if (packet.size() > kMaxMdnsPacket) return fail("dns: packet longer than " + std::to_string(kMaxMdnsPacket) + " bytes");
  if (packet.size() < 12) return fail("dns: packet shorter than its header");
  Reader r(packet);
  DnsPacket p;
  p.id = *r.u16();
  p.flags = *r.u16();
  // RFC 6762 sections 18.3 and 18.11: other opcodes and error codes are ignored.
  if ((p.flags >> 11 & 0xF) != 0) return fail("dns: opcode not zero");
  if ((p.flags & 0xF) != 0) return fail("dns: response code not zero");
  uint16_t counts[4] = {*r.u16(), *r.u16(), *r.u16(), *r.u16()};

  // Question names may run to the end of the packet.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto name = r.name(packet.size());
    if (!name) return fail(name.error());
    q.name = std::move(*name);
    auto type = r.u16();
    auto cls = r.u16();
    if (!type || !cls) return fail("dns: truncated question");
    q.type = *type;
    q.cls = *cls & 0x7FFF;
    q.unicastResponse = (*cls & 0x8000) != 0;
    p.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&p.answers, &p.authorities, &p.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = readRecord(r);
      if (!rec) return fail(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  // Bytes left after the counted entries make the whole packet invalid.
  if (r.left() != 0) return fail("dns: bytes after the last record");
  return p;
}

Result<Bytes> encodeDnsPacket(const DnsPacket& p) {
  // Counts are checked before anything is written because the header holds each in 16 bits.
  size_t total[4] = {p.questions.size(), p.answers.size(), p.authorities.size(), p.additionals.size()};
  for (size_t n : total)
    if (n > 0xFFFF) return fail("dns: too many entries");
  Writer w;
  w.u16(p.id);
  w.u16(p.flags);
  for (size_t n : total) w.u16(uint16_t(n));
  for (const auto& q : p.questions) {
    if (auto s = w.name(q.name, true); !s) return fail(s.error());
    w.u16(q.type);
    w.u16(uint16_t((q.cls & 0x7FFF) | (q.unicastResponse ? 0x8000 : 0)));
  }
  for (const auto* section : {&p.answers, &p.authorities, &p.additionals})
    for (const auto& r : *section)
      if (auto s = writeRecord(w, r); !s) return fail(s.error());
  // The size is checked after the whole packet is built; send relies on this failure to retry
  // without known answers.
  if (w.size() > kMaxMdnsPacket) return fail("dns: packet longer than " + std::to_string(kMaxMdnsPacket) + " bytes");
  return w.take();
}

}  // namespace tandemly
