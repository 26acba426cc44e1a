/*
 * Builds the group CA from the cipher's CA key and group ID, and issues, reuses and persists the
 * leaf certificate. loadGroupCA clears old files and calls groupCA. groupCA makes the certificate,
 * fills the missing hooks and loads any saved leaf. TLS handshakes then call GetCertificate, which
 * holds the mutex while it decides whether to reuse the leaf or issue a new one, then saves any
 * new leaf.
 */
#include "core/ca.h"

#include <algorithm>
#include <system_error>

#include "core/ca_x509.h"
#include "core/config.h"
#include "core/files.h"

namespace tandemly {

Result<std::shared_ptr<certAuthority>> loadGroupCA(const Cipher& cipher, CaHooks hooks) {
  auto dir = ConfigDir();
  if (!dir) return std::unexpected(dir.error());
  // Files of an earlier scheme; never read.
  for (const char* old : {"ca.pem", "cert.pem", "key.pem"}) {
    std::error_code ec;
    // Errors are ignored, so files that are already gone are fine.
    std::filesystem::remove(*dir / old, ec);
  }
  return groupCA(cipher, *dir / kLeafFileName, std::move(hooks));
}

Result<std::shared_ptr<certAuthority>> groupCA(const Cipher& cipher, std::filesystem::path leafPath, CaHooks hooks) {
  auto key = cipher.caKey();
  if (!key) return std::unexpected(key.error());
  auto der = buildCACertDER(*key, cipher.GroupID());
  if (!der) return std::unexpected(der.error());
  auto cert = parseCertDER(*der);
  if (!cert) return std::unexpected(cert.error());

  // The constructor is private, which rules out make_shared.
  std::shared_ptr<certAuthority> ca(new certAuthority());
  ca->cert_ = std::move(*cert);
  ca->certDer_ = std::move(*der);
  ca->commonName_ = certCommonName(ca->cert_.get());
  ca->key_ = std::move(*key);
  ca->leafPath_ = std::move(leafPath);
  // With the defaults filled in, later calls never meet an empty function.
  if (!hooks.now) hooks.now = [] { return std::chrono::system_clock::now(); };
  if (!hooks.localIPs) hooks.localIPs = LocalIPs;
  if (!hooks.dnsLabel) hooks.dnsLabel = [] { return dnsLabel(); };
  ca->hooks_ = std::move(hooks);
  // With an empty path the leaf stays in memory only.
  if (!ca->leafPath_.empty()) ca->loadLeaf();
  return ca;
}

std::chrono::system_clock::time_point certAuthority::now() const { return hooks_.now(); }

// A missing, damaged or foreign leaf is simply not used: the next handshake
// issues a new one.
void certAuthority::loadLeaf() {
  auto pem = readFile(leafPath_);
  if (!pem) return;
  auto leaf = parseLeafPem(*pem, cert_.get());
  if (!leaf) return;
  std::lock_guard lock(mu_);
  ips_ = certIPs((*leaf)->leaf.get());
  leaf_ = std::move(*leaf);
}

// Written to a fresh owner-only file and renamed over the old one, so a
// crash never leaves half a leaf behind.
void certAuthority::saveLeaf(const TlsCertificate& leaf) const {
  auto pem = leafPem(leaf);
  if (!pem) return;
  auto tmp = leafPath_;
  tmp += ".tmp";
  std::error_code ec;
  // Clears any leftover from an interrupted save before writing.
  std::filesystem::remove(tmp, ec);
  if (!writeFileOwnerOnly(tmp, *pem)) return;
  std::filesystem::rename(tmp, leafPath_, ec);
  // If the rename fails, the temporary file is removed and the old leaf stays in place.
  if (ec) std::filesystem::remove(tmp, ec);
}

Result<std::shared_ptr<const TlsCertificate>> certAuthority::issue(const std::vector<IpAddr>& ips) const {
  return issueLeaf(cert_.get(), key_, ips, hooks_.dnsLabel(), now());
}

Result<std::shared_ptr<const TlsCertificate>> certAuthority::GetCertificate(const std::optional<IpAddr>& local) {
  std::lock_guard lock(mu_);
  auto listed = [&](const IpAddr& ip) { return std::find(ips_.begin(), ips_.end(), ip) != ips_.end(); };
  // The leaf is reused only while more than 199 days remain. With 200 days left it is reused; with
  // 199 it is renewed. A handshake with no local address, or a public one, never forces renewal by
  // itself.
  bool reusable = leaf_ && leaf_->notAfter - now() > kLeafRenewBefore &&
                  (!local || !isPrivate(*local) || listed(*local));
  if (reusable) return leaf_;

  // Addresses are only ever added: a computer that moves between networks
  // keeps every private address it had.
  std::vector<IpAddr> next{IpAddr::V4(127, 0, 0, 1)};
  auto add = [&](const IpAddr& ip) {
    if (isPrivate(ip) && std::find(next.begin(), next.end(), ip) == next.end()) next.push_back(ip);
  };
  for (const auto& ip : ips_) add(ip);
  for (const auto& ip : hooks_.localIPs()) add(ip);
  if (local) add(*local);

  auto leaf = issue(next);
  // On failure, leaf_ and ips_ keep their previous values.
  if (!leaf) return leaf;
  leaf_ = *leaf;
  ips_ = std::move(next);
  // Saving happens under the lock, and any save error is ignored.
  if (!leafPath_.empty()) saveLeaf(**leaf);
  return leaf;
}

std::vector<IpAddr> certAuthority::ips() const {
  std::lock_guard lock(mu_);
  return ips_;
}

}  // namespace tandemly
