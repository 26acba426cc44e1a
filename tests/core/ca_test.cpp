#include "core/ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../support/temp_dir.h"
#include "core/ca_x509.h"
#include "core/files.h"

namespace tandemly {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const Cipher& groupA() {
  static auto c = NewCipher("correct horse battery staple");
  return **c;
}
const Cipher& groupB() {
  static auto c = NewCipher("another group");
  return **c;
}

Bytes caDer(const Cipher& c) {
  auto key = c.caKey();
  auto der = buildCACertDER(*key, c.GroupID());
  EXPECT_TRUE(der.has_value()) << der.error().text();
  return der.value_or(Bytes{});
}

std::string sha256Hex(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d;
  SHA256(b.data(), b.size(), d.data());
  return hexEncode(d);
}

// A clock and an address list the test moves by hand.
struct World {
  system_clock::time_point now = system_clock::now();
  std::vector<IpAddr> local;
  std::string label = "mypc";
  CaHooks hooks() {
    return {[this] { return now; }, [this] { return local; }, [this] { return label; }};
  }
};

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(GroupCA, SameBytesInAnotherProcess) {
  Bytes here = caDer(groupA());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto cipher = NewCipher("correct horse battery staple");
    auto der = buildCACertDER(*(*cipher)->caKey(), (*cipher)->GroupID());
    if (der) (void)!write(fds[1], der->data(), der->size());
    _exit(der ? 0 : 1);
  }
  close(fds[1]);
  Bytes there;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) there.insert(there.end(), buf, buf + n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(here, there);
  EXPECT_NE(here, caDer(groupB()));
}

// Phones that installed the CA keep trusting the group only while these
// bytes stay the same: any change to the CA's form must be deliberate.
TEST(GroupCA, PinnedBytesForAKnownGroupKey) {
  EXPECT_EQ(sha256Hex(caDer(groupA())), "ab99b05388eb5a2a48837cb1d00967ac25c696a4f3d5787a5647225ce9e76856");
}

TEST(GroupCA, CertificateFields) {
  Bytes der = caDer(groupA());
  auto cert = parseCertDER(der);
  ASSERT_TRUE(cert.has_value());
  X509* x = cert->get();

  EXPECT_EQ(certCommonName(x), "Tandemly " + groupA().GroupID().substr(0, 6));
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Tandemly");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

  // Serial: the first 16 bytes of SHA-256 over the SubjectPublicKeyInfo.
  uint8_t* spki = nullptr;
  int spkiLen = i2d_PUBKEY(X509_get0_pubkey(x), &spki);
  std::string expected = sha256Hex(std::span(spki, size_t(spkiLen))).substr(0, 32);
  OPENSSL_free(spki);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* serialHex = BN_bn2hex(serial);
  std::string got(serialHex);
  OPENSSL_free(serialHex);
  BN_free(serial);
  while (got.size() < 32) got = "0" + got;
  for (auto& c : got) c = char(tolower(c));
  EXPECT_EQ(got, expected);

  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), 1735689600), 0);  // 2025-01-01
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), 2366841600), 0);   // 2045-01-01
  EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(x), 0);
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  ASSERT_NE(X509_get0_subject_key_id(x), nullptr);

  int nc = X509_get_ext_by_NID(x, NID_name_constraints, -1);
  ASSERT_GE(nc, 0);
  EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(x, nc)));
  std::string text = run("printf '%s' '" + pemOf(x) + "' | openssl x509 -noout -ext nameConstraints");
  for (const char* want : {"DNS:local", "DNS:localhost", "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0",
                           "IP:192.168.0.0/255.255.0.0", "IP:100.64.0.0/255.192.0.0", "IP:169.254.0.0/255.255.0.0",
                           "IP:127.0.0.0/255.0.0.0"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("Excluded"), std::string::npos);
  EXPECT_LT(text.find("IP:10.0.0.0"), text.find("IP:127.0.0.0"));
}

TEST(GroupCA, LeafVerifiesWithOpenssl) {
  testing::TempDir dir;
  World w;
  w.local = {IpAddr::V4(192, 168, 1, 20)};
  auto ca = groupCA(groupA(), dir / "leaf.pem", w.hooks());
  ASSERT_TRUE(ca.has_value()) << ca.error().text();
  auto leaf = (*ca)->GetCertificate(IpAddr::V4(10, 0, 0, 5));
  ASSERT_TRUE(leaf.has_value()) << leaf.error().text();
  X509* x = (*leaf)->leaf.get();

  EXPECT_EQ(certDNSNames(x), (std::vector<std::string>{"localhost", "mypc.local"}));
  EXPECT_EQ(certCommonName(x), "mypc.local");
  EXPECT_EQ(certIPs(x), (std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1), IpAddr::V4(192, 168, 1, 20),
                                             IpAddr::V4(10, 0, 0, 5)}));
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER));
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  {
    std::ofstream(dir / "ca.crt") << pemOf((*ca)->Cert());
    std::ofstream(dir / "leaf.crt") << pemOf(x);
  }
  std::string out = run("openssl verify -x509_strict -purpose sslserver -CAfile " + (dir / "ca.crt").string() + " " +
                        (dir / "leaf.crt").string());
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
}

TEST(GroupCA, LeafFileOwnerOnlyAndReloaded) {
  testing::TempDir dir;
  World w;
  auto ca = groupCA(groupA(), dir / "leaf.pem", w.hooks());
  auto first = (*ca)->GetCertificate(IpAddr::V4(192, 168, 7, 7));
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(stat((dir / "leaf.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto pem = readFile(dir / "leaf.pem");
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_NE(pem->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  // A new authority of the same group picks the stored leaf up.
  auto again = groupCA(groupA(), dir / "leaf.pem", w.hooks());
  EXPECT_EQ((*again)->ips(), (std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1), IpAddr::V4(192, 168, 7, 7)}));
  auto reused = (*again)->GetCertificate(IpAddr::V4(192, 168, 7, 7));
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(X509_cmp((*reused)->leaf.get(), (*first)->leaf.get()), 0);

  // Another group's authority ignores it and issues its own at the next handshake.
  auto other = groupCA(groupB(), dir / "leaf.pem", w.hooks());
  EXPECT_TRUE((*other)->ips().empty());
  auto fresh = (*other)->GetCertificate(std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(X509_verify((*fresh)->leaf.get(), X509_get0_pubkey((*other)->Cert())), 1);

  // Damage is silent too.
  ASSERT_TRUE(writeFileOwnerOnly(dir / "leaf.pem", "-----BEGIN CERTIFICATE-----\ngarbage\n"));
  auto damaged = groupCA(groupA(), dir / "leaf.pem", w.hooks());
  ASSERT_TRUE(damaged.has_value());
  EXPECT_TRUE((*damaged)->ips().empty());
}

// Each row starts from a leaf issued at t0 for 127.0.0.1 and 192.168.1.20.
TEST(GroupCA, RenewalRules) {
  struct Row {
    const char* what;
    std::chrono::hours age;
    std::optional<IpAddr> local;
    bool renewed;
    std::vector<IpAddr> ips;  // after the handshake
  };
  const IpAddr lan = IpAddr::V4(192, 168, 1, 20), vpn = IpAddr::V4(100, 64, 3, 4), pub = IpAddr::V4(203, 0, 113, 9);
  const IpAddr lo = IpAddr::V4(127, 0, 0, 1);
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  const Row rows[] = {
      {"200 days left: reused", days(398 - 200), lan, false, {lo, lan}},
      {"198 days left: renewed", days(398 - 198), lan, true, {lo, lan}},
      {"listed private address: reused", days(1), lan, false, {lo, lan}},
      {"unlisted private address: renewed with it added", days(1), vpn, true, {lo, lan, vpn}},
      {"unlisted loopback address: renewed", days(1), IpAddr::V4(127, 0, 0, 2), true,
       {lo, lan, IpAddr::V4(127, 0, 0, 2)}},
      {"public address: reused", days(1), pub, false, {lo, lan}},
      {"IPv6 address: reused", days(1), IpAddr::Parse("fd00::1"), false, {lo, lan}},
      {"no local address: reused", days(1), std::nullopt, false, {lo, lan}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    w.local = {lan};
    auto ca = groupCA(groupA(), "", w.hooks());
    auto first = (*ca)->GetCertificate(std::nullopt);
    ASSERT_TRUE(first.has_value());
    w.local = {};  // the interfaces are gone; renewal must keep what the leaf had
    w.now += row.age;
    auto next = (*ca)->GetCertificate(row.local);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(X509_cmp((*next)->leaf.get(), (*first)->leaf.get()) != 0, row.renewed);
    EXPECT_EQ((*ca)->ips(), row.ips);
    EXPECT_EQ(certIPs((*next)->leaf.get()), row.ips);
  }
}

TEST(GroupCA, RenewalNeverDropsAddressesAndSkipsPublicOnes) {
  World w;
  w.local = {IpAddr::V4(192, 168, 1, 20), IpAddr::V4(8, 8, 8, 8)};
  auto ca = groupCA(groupA(), "", w.hooks());
  ASSERT_TRUE((*ca)->GetCertificate(IpAddr::V4(10, 1, 1, 1)).has_value());
  w.local = {IpAddr::V4(172, 16, 5, 5)};
  ASSERT_TRUE((*ca)->GetCertificate(IpAddr::V4(10, 2, 2, 2)).has_value());
  EXPECT_EQ((*ca)->ips(), (std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1), IpAddr::V4(192, 168, 1, 20),
                                               IpAddr::V4(10, 1, 1, 1), IpAddr::V4(172, 16, 5, 5),
                                               IpAddr::V4(10, 2, 2, 2)}));
}

TEST(GroupCA, LoadDeletesFilesOfTheEarlierScheme) {
  testing::TempDir dir;
  testing::ScopedEnv home("TANDEMLY_HOME", dir.path().c_str());
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) std::ofstream(dir / f) << "old";
  auto ca = loadGroupCA(groupA());
  ASSERT_TRUE(ca.has_value()) << ca.error().text();
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
  ASSERT_TRUE((*ca)->GetCertificate(std::nullopt).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "leaf.pem"));
}

TEST(HostLabel, Rules) {
  struct Row {
    std::string host, label;
  } rows[] = {
      {"My_PC.home", "mypc"},         // lower case, up to the first dot, "_" dropped
      {"___", ""},                    // nothing usable: no ".local" name
      {"-kitchen-pc-", "kitchen-pc"}, // dashes trimmed at both ends
      {"Büro", "bro"},                // non-ASCII bytes dropped
      {"", ""},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), ""},     // too long for a DNS label
  };
  for (const auto& r : rows) EXPECT_EQ(hostLabel(r.host), r.label) << r.host;
}

TEST(GroupCA, LeafWithoutLabelNamesOnlyLocalhost) {
  World w;
  w.label = "";
  auto ca = groupCA(groupA(), "", w.hooks());
  auto leaf = (*ca)->GetCertificate(std::nullopt);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(certDNSNames((*leaf)->leaf.get()), std::vector<std::string>{"localhost"});
  EXPECT_EQ(certCommonName((*leaf)->leaf.get()), "localhost");
}

TEST(Addresses, PrivateRangesAndForms) {
  struct Row {
    const char* ip;
    bool priv;
  } rows[] = {
      {"10.255.0.1", true},     {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.0.1", true},
      {"100.64.0.1", true},     {"100.128.0.1", false},   {"169.254.9.9", true}, {"127.8.8.8", true},
      {"8.8.8.8", false},       {"::ffff:10.0.0.1", true}, {"fd00::1", false},
  };
  for (const auto& r : rows) {
    auto ip = IpAddr::Parse(r.ip);
    ASSERT_TRUE(ip.has_value()) << r.ip;
    EXPECT_EQ(isPrivate(*ip), r.priv) << r.ip;
  }
  // 4-byte and 16-byte forms of one IPv4 address are the same address.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(*IpAddr::FromBytes(mapped), IpAddr::V4(10, 0, 0, 1));
  EXPECT_EQ(IpAddr::V4(10, 0, 0, 1).ToString(), "10.0.0.1");
  for (const char* bad : {"10.1", "1.2.3.4.5", "fe80::1%eth0", "", "host"}) EXPECT_FALSE(IpAddr::Parse(bad)) << bad;
}

TEST(Addresses, LocalIPsAreUsableIPv4) {
  for (const auto& ip : LocalIPs()) {
    EXPECT_TRUE(ip.IsV4()) << ip.ToString();
    EXPECT_FALSE(ip.IsLoopback()) << ip.ToString();
    EXPECT_FALSE(ip.IsLinkLocalUnicast()) << ip.ToString();
  }
}

TEST(Addresses, HostPort) {
  EXPECT_EQ(joinHostPort("192.168.1.2", 47823), "192.168.1.2:47823");
  EXPECT_EQ(joinHostPort("fe80::1", 1), "[fe80::1]:1");
  auto v6 = splitHostPort("[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "80");
  EXPECT_FALSE(splitHostPort("::1"));
  EXPECT_FALSE(splitHostPort("nohost"));
}

}  // namespace
}  // namespace tandemly
