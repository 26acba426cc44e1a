// Building the group CA certificate and the leaves.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <ctime>

#include "core/ca_x509.h"
#include "core/random.h"
#include "core/rfc6979.h"

namespace tandemly {

void X509Deleter::operator()(X509* x) const { X509_free(x); }

namespace {

// Deleters for the OpenSSL objects built in this file, so every early return on a failed Status
// frees whatever was made up to that point.
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct GenNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct AsnIntFree {
  void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};

// The CA's fixed validity: every computer of the group writes the same dates.
constexpr const char* kCaNotBefore = "20250101000000Z";
// Both strings are parsed by ASN1_TIME_set_string_X509 in buildCACertDER; a string it cannot read
// makes that step fail with "validity".
constexpr const char* kCaNotAfter = "20450101000000Z";

// Name constraints in the order they appear: DNS domains, then the private
// ranges as address/mask.
std::string nameConstraintsConf() {
  // The result is one comma-separated OpenSSL configuration value. It permits only the "local" and
  // "localhost" DNS names and the ranges from privateRanges, so a leaf for any other name or
  // address fails chain checks that enforce name constraints.
  std::string conf = "permitted;DNS:local,permitted;DNS:localhost";
  for (const auto& net : privateRanges()) {
    uint32_t mask = net.PrefixBits() == 0 ? 0 : ~uint32_t(0) << (32 - net.PrefixBits());
    IpAddr m = IpAddr::V4(uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask));
    conf += ",permitted;IP:" + net.Base().ToString() + "/" + m.ToString();
  }
  return conf;
}

// Builds one X.509v3 extension from its OpenSSL configuration text and appends it to cert. The
// context names issuer and subject, so "hash" and "keyid:always" read keys from those
// certificates, and the public keys must be set before this is called. A failure message names the
// extension by its short name.
Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext copies the extension into the certificate, so the local one is freed on return
  // either way.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return fail(sslError(std::string("extension ") + OBJ_nid2sn(nid)));
  return {};
}

// BN_bin2bn reads the bytes as an unsigned big-endian number, so a first byte of 0x80 or more
// still gives a positive serial. A null BIGNUM skips the conversion and ends in the shared
// "serial" error.
Status setSerial(X509* cert, std::span<const uint8_t> bigEndian) {
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bigEndian.data(), int(bigEndian.size()), nullptr));
  std::unique_ptr<ASN1_INTEGER, AsnIntFree> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || !X509_set_serialNumber(cert, serial.get())) return fail(sslError("serial"));
  return {};
}

Result<Bytes> toDER(X509* cert) {
  // The first call, with no output pointer, only measures the encoding. The second writes into the
  // buffer sized from it and moves p to the end.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return fail(sslError("encode certificate"));
  Bytes der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// DER tag-length-value.
void appendTLV(Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
  // A length under 128 bytes uses the short form. Longer ones use 0x80 ORed with the count of
  // big-endian length bytes, then those bytes. For 300 bytes (0x012C) the header is tag, 0x82,
  // 0x01, 0x2C; for 71 bytes it is tag, 0x47.
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    Bytes len;
    // Prepending each low byte puts the most significant length byte first.
    for (; n; n >>= 8) len.insert(len.begin(), uint8_t(n));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
}

// Replaces the certificate's signature by the deterministic one:
// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }.
// X509_sign has already filled both algorithm fields for ECDSA with SHA-256.
Result<Bytes> resignDeterministic(X509* cert, const CaKey& key) {
  uint8_t* tbs = nullptr;
  // i2d_re_X509_tbs re-encodes the to-be-signed part from the current fields, so the digest covers
  // exactly the bytes emitted below. OpenSSL allocates tbs, and the owner frees it on every path.
  int tbsLen = i2d_re_X509_tbs(cert, &tbs);
  if (tbsLen <= 0) return fail(sslError("encode tbs"));
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> tbsOwner(tbs, [](uint8_t* p) { OPENSSL_free(p); });
  std::array<uint8_t, 32> digest;
  SHA256(tbs, size_t(tbsLen), digest.data());
  // The P-256 signature over the SHA-256 digest depends only on the private scalar and the digest.
  // The same certificate and key therefore always give the same signature, unlike the X509_sign
  // signature it replaces.
  auto sig = signDeterministicP256(key.d, digest);
  if (!sig) return std::unexpected(sig.error());
  auto sigDer = ecdsaSignatureDer(*sig);
  if (!sigDer) return std::unexpected(sigDer.error());

  const ASN1_BIT_STRING* oldSig = nullptr;
  const X509_ALGOR* alg = nullptr;
  // Only the outer algorithm identifier is reused; the old signature bits are dropped. It matches
  // the identifier inside the tbs because X509_sign wrote both.
  X509_get0_signature(&oldSig, &alg, cert);
  uint8_t* algDer = nullptr;
  int algLen = i2d_X509_ALGOR(alg, &algDer);
  if (algLen <= 0) return fail(sslError("encode algorithm"));
  // The body is tbs, then algorithm, then a BIT STRING (tag 0x03) holding the signature. It is
  // wrapped in a SEQUENCE (tag 0x30), which gives the three-part Certificate.
  Bytes body(tbs, tbs + tbsLen);
  body.insert(body.end(), algDer, algDer + algLen);
  OPENSSL_free(algDer);
  Bytes bits{0x00};  // no unused bits
  bits.insert(bits.end(), sigDer->begin(), sigDer->end());
  appendTLV(body, 0x03, bits);
  Bytes out;
  appendTLV(out, 0x30, body);
  return out;
}

// Appends one UTF-8 entry at the end of name (position -1), so entries keep the order of the
// calls: organization, then common name, for the CA.
Status setName(X509_NAME* name, int nid, const std::string& value) {
  if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                  int(value.size()), -1, 0))
    return fail(sslError("name"));
  return {};
}

}  // namespace

// Takes only the earliest queued OpenSSL error and clears the rest, so later calls do not report
// stale reasons. With an empty queue the text is what + " failed".
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// Parses one DER certificate and rejects trailing bytes. d2i_X509 stops at the end of the first
// structure and leaves p there, so p must equal the end of der.
Result<X509Ptr> parseCertDER(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert || p != der.data() + der.size()) return fail(sslError("parse certificate"));
  return cert;
}

// Builds the group's self-signed CA certificate so that every field follows from key and groupID:
// a serial from the public key, fixed names and dates, extensions from fixed text, and a
// deterministic signature. Computers with the same key and group ID therefore produce identical
// DER.
Result<Bytes> buildCACertDER(const CaKey& key, std::string_view groupID) {
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions below require.
  if (!cert || !X509_set_version(cert.get(), 2)) return fail(sslError("new certificate"));

  // Serial: the first 16 bytes of SHA-256 over the DER SubjectPublicKeyInfo.
  uint8_t* spki = nullptr;
  int spkiLen = i2d_PUBKEY(key.key.get(), &spki);
  if (spkiLen <= 0) return fail(sslError("encode public key"));
  std::array<uint8_t, 32> spkiHash;
  SHA256(spki, size_t(spkiLen), spkiHash.data());
  OPENSSL_free(spki);
  if (auto st = setSerial(cert.get(), std::span(spkiHash).first(16)); !st) return std::unexpected(st.error());

  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  // substr keeps at most the first six characters of groupID; a shorter ID is used whole.
  std::string cn = "Tandemly " + std::string(groupID.substr(0, 6));
  if (!name) return fail(sslError("name"));
  for (auto st : {setName(name.get(), NID_organizationName, "Tandemly"), setName(name.get(), NID_commonName, cn)})
    if (!st) return std::unexpected(st.error());
  // Subject and issuer are the same name, which makes the certificate self-issued.
  if (!X509_set_subject_name(cert.get(), name.get()) || !X509_set_issuer_name(cert.get(), name.get()))
    return fail(sslError("name"));

  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kCaNotBefore) ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kCaNotAfter))
    return fail(sslError("validity"));
  // The public key must be in place before the extensions, because the subject key identifier
  // "hash" is computed from it.
  if (!X509_set_pubkey(cert.get(), key.key.get())) return fail(sslError("public key"));

  // Subject key identifier "hash": SHA-1 of the subjectPublicKey bits
  // (RFC 5280 section 4.2.1.2, method 1), the same on every computer.
  for (auto st : {addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"),
                  addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"),
                  addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"),
                  addExt(cert.get(), cert.get(), NID_name_constraints, nameConstraintsConf())})
    if (!st) return std::unexpected(st.error());

  // Signing once the usual way fills both algorithm fields; the signature
  // itself is then replaced by the deterministic one.
  if (X509_sign(cert.get(), key.key.get(), EVP_sha256()) <= 0) return fail(sslError("sign"));
  // From here the certificate exists only as DER. The X509 object still holds the randomized
  // signature that was replaced.
  auto der = resignDeterministic(cert.get(), key);
  if (!der) return der;

  auto parsed = parseCertDER(*der);
  if (!parsed) return std::unexpected(parsed.error());
  // Re-parsing and verifying with the CA's own key checks the hand-assembled DER and the replaced
  // signature before anything uses them.
  if (X509_verify(parsed->get(), key.key.get()) != 1) return fail(sslError("self-signature does not verify"));
  return der;
}

// Issues a server certificate with a fresh P-256 key, signed by the CA. The returned
// TlsCertificate owns the leaf, its key and an extra reference to caCert, so the caller's own
// reference to caCert stays valid.
Result<std::shared_ptr<const TlsCertificate>> issueLeaf(X509* caCert, const CaKey& caKey,
                                                        const std::vector<IpAddr>& ips, const std::string& label,
                                                        std::chrono::system_clock::time_point now) {
  // Each leaf gets a new random key; only the CA key is derived.
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("generate key"));
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), 2)) return fail(sslError("new certificate"));

  // Uniform in [0, 2^127).
  auto serial = randomBytes(16);
  // The top bit of the first byte is cleared next. This keeps the serial positive and lets its DER
  // INTEGER fit in 16 bytes without a leading zero byte.
  if (!serial) return std::unexpected(serial.error());
  (*serial)[0] &= 0x7f;
  if (auto st = setSerial(cert.get(), *serial); !st) return std::unexpected(st.error());

  // "localhost" always comes first. The common name is taken from the last entry, so it is
  // "<label>.local" when there is a label and "localhost" otherwise.
  std::vector<std::string> dnsNames{"localhost"};
  if (!label.empty()) dnsNames.push_back(label + ".local");
  std::unique_ptr<X509_NAME, NameFree> subject(X509_NAME_new());
  if (!subject) return fail(sslError("name"));
  if (auto st = setName(subject.get(), NID_commonName, dnsNames.back()); !st) return std::unexpected(st.error());
  // The issuer name is copied from the CA's subject so that chain building can match the two.
  if (!X509_set_subject_name(cert.get(), subject.get()) ||
      !X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert)))
    return fail(sslError("name"));

  time_t t = std::chrono::system_clock::to_time_t(now);
  // notBefore is one hour before now, so a peer whose clock runs somewhat behind still sees the
  // leaf as valid; notAfter is now plus kLeafLifetime.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), t - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), t + std::chrono::seconds(kLeafLifetime).count()))
    return fail(sslError("validity"));
  if (!X509_set_pubkey(cert.get(), key.get())) return fail(sslError("public key"));

  // The label holds only a-z, 0-9 and "-", and the addresses are formatted
  // here, so the configuration text cannot be bent by its input.
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += ",IP:" + ip.ToString();
  // With caCert as issuer in the context, "keyid:always" copies the CA's subject key identifier
  // into the authority key identifier. The call fails if that identifier cannot be taken.
  for (auto st : {addExt(cert.get(), caCert, NID_subject_alt_name, san),
                  addExt(cert.get(), caCert, NID_key_usage, "critical,digitalSignature"),
                  addExt(cert.get(), caCert, NID_ext_key_usage, "serverAuth"),
                  addExt(cert.get(), caCert, NID_authority_key_identifier, "keyid:always")})
    if (!st) return std::unexpected(st.error());

  // The leaf is signed with the ordinary X509_sign and the CA key; unlike the CA certificate, it
  // need not come out the same on each computer.
  if (X509_sign(cert.get(), caKey.key.get(), EVP_sha256()) <= 0) return fail(sslError("sign"));
  auto der = toDER(cert.get());
  if (!der) return std::unexpected(der.error());
  // The stored leaf is parsed back from the DER, so it holds the encoded form of the signed
  // certificate.
  auto parsed = parseCertDER(*der);
  if (!parsed) return std::unexpected(parsed.error());

  auto out = std::make_shared<TlsCertificate>();
  out->notAfter = certNotAfter(parsed->get());
  out->leaf = std::move(*parsed);
  // The extra reference balances the one that out->ca releases when it is destroyed.
  X509_up_ref(caCert);
  out->ca.reset(caCert);
  out->key = std::move(key);
  return out;
}

// Reads notAfter as UTC through timegm. An unreadable time yields the default time_point, the
// clock's epoch.
std::chrono::system_clock::time_point certNotAfter(X509* cert) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm)) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Returns the IP entries of the subject alternative names in certificate order. A certificate
// without that extension gives an empty list, and an entry that is neither 4 nor 16 bytes long is
// skipped.
std::vector<IpAddr> certIPs(X509* cert) {
  std::vector<IpAddr> out;
  std::unique_ptr<GENERAL_NAMES, GenNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_IPADD) continue;
    auto ip = IpAddr::FromBytes(std::span(ASN1_STRING_get0_data(gn->d.iPAddress), size_t(ASN1_STRING_length(gn->d.iPAddress))));
    if (ip) out.push_back(*ip);
  }
  return out;
}

// Returns the DNS entries of the subject alternative names as their raw bytes, in certificate
// order; without the extension the list is empty.
std::vector<std::string> certDNSNames(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, GenNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     size_t(ASN1_STRING_length(gn->d.dNSName)));
  }
  return out;
}

// Only the first common name entry is read; a subject without one gives an empty string.
std::string certCommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

// Writes the leaf, then the CA certificate, then the unencrypted private key into a memory BIO.
// parseLeafPem reads this layout back.
Result<std::string> leafPem(const TlsCertificate& leaf) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), leaf.leaf.get()) || !PEM_write_bio_X509(bio.get(), leaf.ca.get()) ||
      !PEM_write_bio_PrivateKey(bio.get(), leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return fail(sslError("encode leaf"));
  char* data = nullptr;
  // The pointer from BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied
  // into the string before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

Result<std::shared_ptr<const TlsCertificate>> parseLeafPem(std::string_view pem, X509* ca) {
  // Two readers run over the same text because each PEM read consumes its stream. One yields the
  // first certificate; the other scans on to the key.
  BioPtr certBio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  BioPtr keyBio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!certBio || !keyBio) return fail(sslError("read leaf"));
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  // The key block follows the certificates; the reader skips other blocks.
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!leaf || !key) return fail(sslError("read leaf"));
  // Checks that the stored key belongs to the leaf and that the leaf verifies with ca's public
  // key. The CA certificate written in the PEM is never read; the ca argument takes its place.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) return fail(sslError("leaf key does not match"));
  EVP_PKEY* caPub = X509_get0_pubkey(ca);
  if (!caPub || X509_verify(leaf.get(), caPub) != 1) return fail(sslError("leaf not signed by this CA"));
  // Clears errors queued during the successful reads so a later sslError does not report them.
  ERR_clear_error();

  auto out = std::make_shared<TlsCertificate>();
  out->notAfter = certNotAfter(leaf.get());
  out->leaf = std::move(leaf);
  X509_up_ref(ca);
  out->ca.reset(ca);
  out->key = std::move(key);
  return out;
}

}  // namespace tandemly
