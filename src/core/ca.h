#pragma once
// The group certificate authority: a CA derived from the group key, the same
// bytes on every computer of the group, and the short-lived server
// certificate (the leaf) each computer issues itself for its private
// addresses and its ".local" name.
//
// Thread safety: GetCertificate may be called from any number of TLS
// handshakes at once; one mutex serialises the choice and any renewal.
// Everything else is immutable after construction.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ca_net.h"
#include "core/cipher.h"
#include "core/encoding.h"
#include "core/error.h"

typedef struct x509_st X509;

namespace tandemly {

struct X509Deleter {
  void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// What a TLS handshake presents: the leaf, the chain after it (the CA) and
// the leaf's private key.
struct TlsCertificate {
  X509Ptr leaf;
  X509Ptr ca;
  EvpPkeyPtr key;
  std::chrono::system_clock::time_point notAfter;
};

// Facts the authority takes from the outside world; tests replace them.
struct CaHooks {
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
  std::function<std::vector<IpAddr>()> localIPs;               // default: LocalIPs
  std::function<std::string()> dnsLabel;                       // default: dnsLabel
};

inline constexpr const char* kLeafFileName = "leaf.pem";
// A leaf is renewed when this much validity or less remains.
inline constexpr auto kLeafRenewBefore = std::chrono::hours(24 * 199);
inline constexpr auto kLeafLifetime = std::chrono::hours(24 * 398);

class certAuthority {
 public:
  // The certificate for a handshake that arrived on the local address
  // local (none when the connection has no TCP address). Reuses the current
  // leaf unless it is close to expiry or local is a private address it does
  // not list; a renewal writes leafPath (errors ignored). An issuing failure
  // is returned and the previous leaf kept.
  Result<std::shared_ptr<const TlsCertificate>> GetCertificate(const std::optional<IpAddr>& local);

  // The Apple configuration profile that installs the CA on a phone.
  std::string mobileconfig() const;

  const Bytes& CertDER() const { return certDer_; }
  X509* Cert() const { return cert_.get(); }
  const std::string& CommonName() const { return commonName_; }
  // The IP addresses of the current leaf.
  std::vector<IpAddr> ips() const;

 private:
  friend Result<std::shared_ptr<certAuthority>> groupCA(const Cipher&, std::filesystem::path, CaHooks);
  certAuthority() = default;

  Result<std::shared_ptr<const TlsCertificate>> issue(const std::vector<IpAddr>& ips) const;
  void loadLeaf();
  void saveLeaf(const TlsCertificate& leaf) const;
  std::chrono::system_clock::time_point now() const;

  X509Ptr cert_;
  Bytes certDer_;
  std::string commonName_;
  CaKey key_;  // never written anywhere
  std::filesystem::path leafPath_;
  CaHooks hooks_;

  mutable std::mutex mu_;  // guards leaf_ and ips_
  std::shared_ptr<const TlsCertificate> leaf_;
  std::vector<IpAddr> ips_;
};

// The authority for the engine: leaf kept as "leaf.pem" in the
// configuration folder, whose files "ca.pem", "cert.pem" and "key.pem" of an
// earlier scheme are deleted first.
Result<std::shared_ptr<certAuthority>> loadGroupCA(const Cipher& cipher, CaHooks hooks = {});
// The authority with its leaf kept at leafPath; an empty path keeps the
// leaf in memory only.
Result<std::shared_ptr<certAuthority>> groupCA(const Cipher& cipher, std::filesystem::path leafPath,
                                               CaHooks hooks = {});

// The CA certificate in DER, a pure function of the CA key and group ID.
Result<Bytes> buildCACertDER(const CaKey& key, std::string_view groupID);

// Parsing helpers shared with the tests.
Result<X509Ptr> parseCertDER(std::span<const uint8_t> der);
std::vector<IpAddr> certIPs(X509* cert);
std::vector<std::string> certDNSNames(X509* cert);
std::string certCommonName(X509* cert);

}  // namespace tandemly
