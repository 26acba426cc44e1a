#pragma once
// A plain HTTPS client for the file transfer tests (a phone, or a stranger
// that sends what it likes), and helpers for blobs on disk.
#include <boost/beast/http.hpp>
#include <fstream>

#include "core/file_transfer.h"
#include "core/http.h"
#include "mesh_support.h"

namespace tandemly::testing {

namespace http = boost::beast::http;

struct Reply {
  boost::system::error_code ec;  // set when the exchange failed
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request on its own connection, the whole answer read (up to 64 MiB).
inline net::awaitable<Reply> httpsCall(int port, http::verb method, std::string target, std::string body = {}) {
  constexpr auto tuple = net::as_tuple(net::use_awaitable);
  Reply r;
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  std::tie(r.ec) = co_await s.async_connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, tuple);
  if (r.ec) co_return r;
  SslPtr ssl(SSL_new(clientTls()));
  SSL_set_connect_state(ssl.get());
  TlsSocket tls(std::move(s), std::move(ssl));
  std::tie(r.ec) = co_await tls.async_handshake(tuple);
  if (r.ec) co_return r;
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  req.body() = std::move(body);
  if (method == http::verb::put || method == http::verb::post) req.prepare_payload();
  std::tie(r.ec, std::ignore) = co_await http::async_write(tls, req, tuple);
  if (r.ec) co_return r;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  std::tie(r.ec, std::ignore) = co_await http::async_read(tls, buf, p, tuple);
  r.status = p.get().result_int();
  for (const auto& f : p.get()) {
    std::string name(f.name_string());
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = std::move(p.get().body());
  tls.close();
  co_return r;
}

inline void writeBytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A blob id as the offering computer makes them.
inline std::string blobID(int n) {
  std::string id = "0123456789abcdef0123456789abcdef";
  id[31] = "0123456789abcdef"[n % 16];
  id[30] = "0123456789abcdef"[(n / 16) % 16];
  return id;
}

// The blob source of the service: a table of id -> path; counts lookups.
struct BlobTable {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> files = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  void add(const std::string& id, const std::filesystem::path& p) {
    std::lock_guard lock(*mu);
    (*files)[id] = p.string();
  }
  BlobSource source() const {
    return [mu = mu, files = files, lookups = lookups](const std::string& id) -> std::pair<std::string, bool> {
      ++*lookups;
      std::lock_guard lock(*mu);
      auto it = files->find(id);
      if (it == files->end()) return {"", false};
      return {it->second, true};
    };
  }
};

// The plaintext of a blob response body, chunk by chunk from index from.
inline Result<Bytes> openBody(const Cipher& c, const std::string& blob, std::string_view body, int64_t from) {
  Bytes out;
  for (size_t at = 0, i = size_t(from); at < body.size(); i++) {
    size_t n = std::min<size_t>(size_t(kSealedChunk), body.size() - at);
    auto plain = c.OpenChunk(blob, int64_t(i), asBytes(body.substr(at, n)));
    if (!plain) return fail(plain.error());
    out.insert(out.end(), plain->begin(), plain->end());
    at += n;
  }
  return out;
}

// Resident memory of this process in bytes (Linux).
inline int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

}  // namespace tandemly::testing
