/*
 * Checks how pairing links are parsed, built and used. parsePairingLink turns text into a
 * PairingLink of key, name and host:port address, or fails with one of two error texts.
 * pairingLinksFor builds one link per address and puts the primary address first. formEncode and
 * formDecode carry the single layer of form encoding in the fragment. The service tests then drive
 * PairingLinks and JoinLink on Computer objects from the shared fixture, each with its own
 * configuration folder, and read config.json back through loadConfigAt to see what was really
 * saved.
 */
#include "service/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "service/service_fixture.h"

namespace tandemly {
namespace {

using namespace servicetest;

// One row of the parse table: a label for the trace, the input text, the error text expected, and
// the parsed link wanted when no error is expected.
struct LinkCase {
  const char* what;
  std::string text;
  std::string error;  // empty: accepted
  PairingLink want;
};

TEST(PairingLink, ParseTable) {
  // The error constants are copied into strings once so each row can hold its expected text by
  // value.
  const std::string notLink(kNotALinkError), noKey(kLinkWithoutKeyError);
  const LinkCase cases[] = {
      {"as made", "https://192.168.1.5:47823/#k=abc&n=PC", "", {"abc", "PC", "192.168.1.5:47823"}},
      {"blanks and a line break around it", "  https://192.168.1.5:5000/#k=abc&n=PC\r\n", "",
       {"abc", "PC", "192.168.1.5:5000"}},
      {"no port joins at the default", "https://192.168.1.5/#k=abc", "", {"abc", "", "192.168.1.5:47823"}},
      {"empty port joins at the default", "https://192.168.1.5:/#k=abc", "", {"abc", "", "192.168.1.5:47823"}},
      {"another scheme is fine", "http://10.0.0.2:4000/#k=abc&n=x", "", {"abc", "x", "10.0.0.2:4000"}},
      {"path, query and user are not looked at", "tandemly://me@pc.local:4000/a/b?q=1#k=abc",
       "", {"abc", "", "pc.local:4000"}},
      {"no path before the fragment", "https://192.168.1.5:47823#k=abc", "", {"abc", "", "192.168.1.5:47823"}},
      {"IPv6 without a port", "https://[fe80::1]/#k=abc", "", {"abc", "", "[fe80::1]:47823"}},
      {"IPv6 with a port, pairs in other order", "https://[::1]:5000/#n=PC&k=abc", "", {"abc", "PC", "[::1]:5000"}},
      {"first value counts", "https://h:1234/#k=one&k=two&n=a&n=b", "", {"one", "a", "h:1234"}},
      {"plus and escapes decoded once", "https://h:1234/#k=a+b%26c&n=%D0%9A%D1%83%D1%85%D0%BD%D1%8F", "",
       {"a b&c", "Кухня", "h:1234"}},
      {"raw UTF-8 passes through", "https://h:1234/#k=ключ&n=ПК", "", {"ключ", "ПК", "h:1234"}},
      // One layer only: a doubly escaped value keeps its inner escapes.
      {"second layer is not removed", "https://h:1234/#k=%25D0%259A", "", {"%D0%9A", "", "h:1234"}},

      {"plain text", "hello", notLink, {}},
      {"empty", "   ", notLink, {}},
      {"path only", "/just/a/path#k=abc", notLink, {}},
      {"no authority", "mailto:me@example.com#k=abc", notLink, {}},
      {"empty host", "https:///#k=abc", notLink, {}},
      {"port out of range", "https://192.168.1.5:99999/#k=abc", notLink, {}},
      {"port not a number", "https://192.168.1.5:80a/#k=abc", notLink, {}},
      {"blank in the host", "https://my host/#k=abc", notLink, {}},
      {"line break inside", "https://192.168.1.5\n:47823/#k=abc", notLink, {}},
      {"unclosed IPv6", "https://[::1/#k=abc", notLink, {}},
      {"not an IPv6 address", "https://[zz]/#k=abc", notLink, {}},

      {"cut before the fragment", "https://192.168.1.5:47823/", noKey, {}},
      {"cut after #", "https://192.168.1.5:47823/#", noKey, {}},
      {"empty key", "https://192.168.1.5:47823/#k=&n=PC", noKey, {}},
      {"name only", "https://192.168.1.5:47823/#n=PC", noKey, {}},
      {"malformed escape", "https://192.168.1.5:47823/#k=ab%zz", noKey, {}},
      {"escape cut short", "https://192.168.1.5:47823/#k=ab%4", noKey, {}},
  };
  // SCOPED_TRACE tags any failure with the row's label, since one test body runs every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parsePairingLink(c.text);
    if (c.error.empty()) {
      // On an unexpected refusal, the streamed error text names the reason.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      // ASSERT_FALSE ends the whole test on an accepted row, so got.error() is read only when
      // parsing really failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Builds a link from each key and name and parses it back. Whatever characters go in, including &,
// =, #, %, +, slashes and runs of spaces, must come out unchanged.
TEST(PairingLink, KeysAndNamesRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"family key", "Living room PC"},
      {"ключ семьи", "Кухня ПК"},
      {"a&b=c#d%e+f/?", "  spaced  "},
      {"~-_.", "emoji 📋"},
  };
  for (const auto& [key, name] : cases) {
    SCOPED_TRACE(key);
    // One address and no primary, so exactly one link is expected.
    auto links = pairingLinksFor(key, name, 47823, {IpAddr::V4(192, 168, 1, 5)}, std::nullopt);
    ASSERT_EQ(links.size(), 1u);
    auto back = parsePairingLink(links[0]);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, (PairingLink{key, name, "192.168.1.5:47823"}));
  }
}

// Pins the exact text of a link as well as the encoder and decoder on their own.
TEST(PairingLink, FragmentCarriesOneLayerOfFormEncoding) {
  auto links = pairingLinksFor("my key", "Кухня", 5000, {IpAddr::V4(10, 0, 0, 7)}, std::nullopt);
  ASSERT_EQ(links.size(), 1u);
  // A space is "+", each UTF-8 byte one "%XX": what URLSearchParams reads back.
  EXPECT_EQ(links[0], "https://10.0.0.7:5000/#k=my+key&n=%D0%9A%D1%83%D1%85%D0%BD%D1%8F");
  // Letters, digits and - _ . ~ stay as they are, a space becomes + and the signs + / % are
  // escaped, so "A-z_0.9~ +/%" ends as "A-z_0.9~+%2B%2F%25".
  EXPECT_EQ(formEncode("A-z_0.9~ +/%"), "A-z_0.9~+%2B%2F%25");
  // Decoding also takes lower-case hex, as %2f shows, and undoes exactly one layer.
  EXPECT_EQ(formDecode("A-z_0.9~+%2B%2f%25").value(), "A-z_0.9~ +/%");
  // A lone % with no two hex digits after it is refused.
  EXPECT_FALSE(formDecode("%"));
}

// pairingLinksFor moves the primary address to the front when it is among the addresses and leaves
// the rest in their given order. A primary that is not listed adds nothing, and no addresses give
// no links.
TEST(PairingLink, PrimaryAddressComesFirst) {
  const auto a = IpAddr::V4(10, 0, 0, 2), b = IpAddr::V4(192, 168, 1, 5), c = IpAddr::V4(172, 16, 0, 9);
  struct Case {
    const char* what;
    std::vector<IpAddr> addrs;
    std::optional<IpAddr> primary;
    std::vector<std::string> hosts;
  } cases[] = {
      {"primary listed last", {a, b}, b, {"192.168.1.5", "10.0.0.2"}},
      {"primary already first", {b, a}, b, {"192.168.1.5", "10.0.0.2"}},
      {"others keep their order", {a, c, b}, b, {"192.168.1.5", "10.0.0.2", "172.16.0.9"}},
      {"no primary", {a, b}, std::nullopt, {"10.0.0.2", "192.168.1.5"}},
      {"primary not among them", {a, c}, b, {"10.0.0.2", "172.16.0.9"}},
      {"no address", {}, b, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto links = pairingLinksFor("k", "n", 47823, c.addrs, c.primary);
    std::vector<std::string> hosts;
    // Each link is parsed back, and value() throws if one does not parse.
    for (const auto& l : links) hosts.push_back(parsePairingLink(l).value().address);
    // Cutting at the first colon leaves the host because every case uses IPv4 addresses, whose
    // text has no other colon.
    for (auto& h : hosts) h = h.substr(0, h.find(':'));
    EXPECT_EQ(hosts, c.hosts);
  }
}

// A service with an empty key refuses PairingLinks with kPairingNoKeyError. Once a key is saved,
// it gives one link per local IP, or kPairingNoNetworkError on a machine with none.
TEST(Pairing, LinksOfTheServiceNeedAKeyAndAnAddress) {
  Computer a("Кухня ПК", "", false);
  ASSERT_TRUE(a.start());
  auto none = a.service->PairingLinks();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kPairingNoKeyError);

  // The same port is kept so that only the key changes; the Secret becomes the k value of each
  // link.
  ASSERT_TRUE(a.service->SaveSettings({.DeviceName = "Кухня ПК", .Secret = "group key", .Port = a.cfg.Port}));
  auto links = a.service->PairingLinks();
  const auto ips = LocalIPs();
  // The result depends on the machine's interfaces, so with no local IP the test checks the error
  // branch and stops there.
  if (ips.empty()) {
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error().text(), kPairingNoNetworkError);
    return;
  }
  ASSERT_TRUE(links) << links.error().text();
  ASSERT_EQ(links->size(), ips.size());
  for (const auto& l : *links) {
    auto back = parsePairingLink(l);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, "group key");
    EXPECT_EQ(back->name, "Кухня ПК");
    // Whatever the host, the address must end with this service's port.
    EXPECT_THAT(back->address, ::testing::EndsWith(":" + std::to_string(a.cfg.Port)));
  }
  // The first link is expected to carry PrimaryIP only when that address is among the listed ones,
  // joined with the port by joinHostPort.
  if (auto primary = PrimaryIP(); primary && std::count(ips.begin(), ips.end(), *primary)) {
    EXPECT_EQ(parsePairingLink(links->front()).value().address, joinHostPort(primary->ToString(), a.cfg.Port));
  }
}

// Both plain text and a link without a key are refused. Afterwards the key, the disabled state and
// the bytes of config.json are all as before.
TEST(Pairing, ARefusedLinkChangesNothing) {
  Computer a("A", "old key", false);
  ASSERT_TRUE(a.start());
  // An absent file reads as empty, so the comparison holds even if nothing was written at start.
  const std::string before = readFile(a.home / "config.json").value_or("");
  for (const char* text : {"just some text", "https://192.168.1.5:47823/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(a.service->JoinLink(text));
    EXPECT_EQ(a.service->GetSettings().Secret, "old key");
    EXPECT_FALSE(a.service->GetState().Enabled);
    EXPECT_EQ(readFile(a.home / "config.json").value_or(""), before);
  }
}

// JoinLink takes the link's key, turns synchronisation on and starts an engine that dials the
// link's address. After the handshake, the remembered peer is saved with B's device ID.
TEST(Pairing, JoiningByLinkTakesTheKeyAndDialsTheComputer) {
  // B is in the group; A has another key and synchronisation off.
  Computer b("Кухня", "the group's key"), a("A", "old key", false);
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(a.start());
  // A loopback link to B, built the way B would show it.
  auto link = pairingLinksFor("the group's key", "Кухня", b.cfg.Port, {IpAddr::V4(127, 0, 0, 1)}, std::nullopt);
  // The parser trims the blanks and line breaks around the link.
  ASSERT_TRUE(a.service->JoinLink("\n " + link[0] + " \n"));

  State s = a.service->GetState();
  EXPECT_TRUE(s.HasSecret);
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(a.service->GetSettings().Secret, "the group's key");
  EXPECT_EQ(a.service->GetSettings().DeviceName, "A");  // the link's name is the peer's
  // The new engine dials the remembered address and meets B.
  ASSERT_TRUE(waitFor([&] { return a.service->GetState().Peers.size() == 1; }));
  EXPECT_EQ(a.service->GetState().Peers[0].Name, "Кухня");

  const std::string addr = "127.0.0.1:" + std::to_string(b.cfg.Port);
  // Reads config.json from disk on each call and returns the known peer saved under B's loopback
  // address, if there is one. The waits therefore see what was written, not only what is held in
  // memory.
  auto remembered = [&]() -> std::optional<KnownPeer> {
    auto saved = loadConfigAt(a.home / "config.json", unixMillisNow());
    if (!saved) return std::nullopt;
    for (const auto& p : saved->config.KnownPeers)
      if (p.Addr == addr) return p;
    return std::nullopt;
  };
  // The handshake fills in B's ID, and the entry is saved with it.
  ASSERT_TRUE(waitFor([&] { return remembered() && remembered()->ID == b.cfg.DeviceID; }));
  EXPECT_EQ(remembered()->Name, "Кухня");
  auto saved = loadConfigAt(a.home / "config.json", unixMillisNow());
  ASSERT_TRUE(saved);
  // Enabled and the new key are saved to the file too.
  EXPECT_TRUE(saved->config.Enabled);
  EXPECT_EQ(saved->config.Secret, "the group's key");
}

// With nobody listening, the known peer stays exactly as the link gave it: an empty ID, the
// decoded name (the + in Office+PC becomes a space) and the address.
TEST(Pairing, AJoinedAddressHasNoIdUntilTheFirstConnection) {
  Computer a("A", "", false);
  ASSERT_TRUE(a.start());
  // Nobody listens there: the entry keeps its empty ID.
  const int port = freeTcpPort();
  ASSERT_TRUE(a.service->JoinLink("https://127.0.0.1:" + std::to_string(port) + "/#k=key&n=Office+PC"));
  auto saved = loadConfigAt(a.home / "config.json", unixMillisNow());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->config.KnownPeers.size(), 1u);
  EXPECT_EQ(saved->config.KnownPeers[0].ID, "");
  EXPECT_EQ(saved->config.KnownPeers[0].Name, "Office PC");
  EXPECT_EQ(saved->config.KnownPeers[0].Addr, "127.0.0.1:" + std::to_string(port));
  State s = a.service->GetState();
  EXPECT_TRUE(s.HasSecret);
  EXPECT_TRUE(s.Enabled);
}

}  // namespace
}  // namespace tandemly
