// The "/upload/" route: phones send a file one sealed chunk per request,
// in order, and finish with a POST that hands the file to the service.
#include <openssl/evp.h>

#include <fstream>

#include "core/encoding.h"
#include "core/file_transfer.h"
#include "core/files.h"
#include "core/http.h"
#include "core/http_query.h"

namespace tandemly {
namespace {

constexpr std::string_view kUploadPrefix = "/upload/";

HttpResponse withOrigin(HttpResponse res) {
  res.set(http::field::access_control_allow_origin, "*");
  return res;
}

// A chunk that is refused unread is read first (up to a chunk's size):
// closing on a phone that is still sending could reset the connection and
// lose the answer, and the phone would send the same chunk again.
net::awaitable<void> drainBody(HttpExchange& ex) {
  if (ex.Responded()) co_return;
  auto discarded = co_await ex.ReadBody(size_t(kSealedChunk) + 1);
  (void)discarded;
}

net::awaitable<void> answer(HttpExchange& ex, http::status status, std::string_view text) {
  co_await drainBody(ex);
  auto res = withOrigin(textResponse(ex.Request(), status, text));
  co_await ex.Respond(std::move(res));
}

net::awaitable<void> answerNext(HttpExchange& ex, http::status status, int64_t next) {
  co_await drainBody(ex);
  HttpResponse res(status, ex.Request().version());
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.body() = "{\"next\":" + std::to_string(next) + "}\n";
  co_await ex.Respond(std::move(res));
}

// The SHA-256 of a file, read in pieces; none when reading fails.
std::optional<std::string> hashFile(std::ifstream& in) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(256 * 1024);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(md.get(), buf.data(), size_t(in.gcount())) != 1) return std::nullopt;
  }
  if (in.bad() || !in.eof()) return std::nullopt;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &n) != 1) return std::nullopt;
  return hexEncode(std::span<const uint8_t>(out, n));
}

// Appends plain to file, which the first chunk creates (or empties) owner
// read and write only.
bool appendChunk(const std::filesystem::path& file, std::span<const uint8_t> plain, bool first) {
  std::ofstream out(file, std::ios::binary | (first ? std::ios::trunc : std::ios::app));
  if (!out) return false;
  if (first) {
    std::error_code ec;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return false;
  }
  out.write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
  out.close();
  return bool(out);
}

// The upload folder sits in the shared temporary folder under a fixed
// name: a folder (or link) that another user made there first must not
// receive the phones' files. Only the owner may change its permissions.
bool ownFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::directory) return false;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return !ec;
}

}  // namespace

std::shared_ptr<const HttpHandler> FileTransfer::UploadRoute() {
  auto self = shared_from_this();
  return std::make_shared<HttpHandler>([self](HttpExchange& ex) { return self->serveUpload(ex); });
}

void FileTransfer::SetUploadHandler(UploadHandler handler) {
  std::lock_guard lock(up.mu);
  up.handler = std::move(handler);
}

net::awaitable<void> FileTransfer::serveUpload(HttpExchange& ex) {
  if (co_await corsPreflight(ex)) co_return;
  std::string_view rest = ex.Path();
  rest.remove_prefix(std::min(rest.size(), kUploadPrefix.size()));
  auto slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string step(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  if (!ex.Path().starts_with(kUploadPrefix) || slash == std::string_view::npos ||
      step.find('/') != std::string::npos || !validTransferID(id)) {
    co_await answer(ex, http::status::bad_request, "bad path");
    co_return;
  }

  std::filesystem::path dir;
  {
    std::lock_guard lock(up.mu);
    if (!up.pending) {
      up.dir = options_.uploadDir.empty() ? std::filesystem::temp_directory_path() / "tandemly-uploads"
                                          : options_.uploadDir;
      up.pending = std::make_unique<std::map<std::string, uploadState>>();
    }
    // Abandoned uploads go at the next request of any phone.
    auto t = now();
    for (auto it = up.pending->begin(); it != up.pending->end();) {
      if (t - it->second.seen > kUploadExpiry) {
        std::error_code ec;
        std::filesystem::remove(up.dir / it->first, ec);
        it = up.pending->erase(it);
      } else {
        ++it;
      }
    }
    (*up.pending)[id].seen = t;
    dir = up.dir;
  }
  if (!makeDirsOwnerOnly(dir) || !ownFolder(dir)) {
    co_await answer(ex, http::status::internal_server_error, "no space");
    co_return;
  }
  auto file = dir / id;
  auto method = ex.Request().method();

  if (step == "done" && method == http::verb::post) {
    co_await finishUpload(ex, std::move(id), std::move(file));
    co_return;
  }
  auto index = parseInt64(step);
  bool decimal = index && *index >= 0 && step.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal || method != http::verb::put) {
    co_await answer(ex, http::status::bad_request, "bad request");
    co_return;
  }

  // The index is checked before the body is read, and again with the write:
  // the body is read without the lock, since a lock cannot be held across
  // a wait on the network on these threads, and another request for the
  // same upload may store this index meanwhile.
  auto expected = [&]() -> std::optional<int64_t> {
    std::lock_guard lock(up.mu);
    auto it = up.pending->find(id);
    int64_t next = it == up.pending->end() ? 0 : it->second.next;
    return next == *index ? std::nullopt : std::optional<int64_t>(next);
  };
  if (auto next = expected()) {
    co_await answerNext(ex, http::status::conflict, *next);
    co_return;
  }
  // One byte more than a chunk may have is read, so that a body just too
  // long is refused with the connection still in order.
  struct Lent {
    FileTransfer& owner;
    Bytes buffer;
    ~Lent() { owner.giveBack(std::move(buffer)); }
  } lent{*this, takeBuffer()};
  auto body = co_await ex.ReadBodyInto(lent.buffer, size_t(kSealedChunk) + 1);
  if (!body || body->size() > size_t(kSealedChunk)) {
    co_await answer(ex, http::status::bad_request, "bad chunk");
    co_return;
  }
  // Opened (in place) and stored under the lock, so chunks of one upload
  // go one at a time.
  http::status status = http::status::ok;
  int64_t next = 0;
  {
    std::lock_guard lock(up.mu);
    // An upload that expired while its body travelled starts over.
    auto& st = (*up.pending)[id];
    if (st.seen == std::chrono::steady_clock::time_point{}) st.seen = now();
    Result<std::span<uint8_t>> plain = fail("not opened");
    if (st.next != *index) {
      status = http::status::conflict;
    } else if (!(plain = cipher_->OpenChunkInPlace(id, *index, *body))) {
      status = http::status::forbidden;
    } else if (st.size + int64_t(plain->size()) > options_.maxUpload) {
      status = http::status::payload_too_large;
    } else if (!appendChunk(file, *plain, *index == 0)) {
      status = http::status::internal_server_error;
    } else {
      st.next++;
      st.size += int64_t(plain->size());
    }
    next = st.next;
  }
  if (status == http::status::forbidden) co_await answer(ex, status, "chunk does not decrypt");
  else if (status == http::status::payload_too_large) co_await answer(ex, status, "too large");
  else if (status == http::status::internal_server_error) co_await answer(ex, status, "cannot write");
  else co_await answerNext(ex, status, next);
}

Bytes FileTransfer::takeBuffer() {
  std::lock_guard lock(bufferMu_);
  if (spareBuffers_.empty()) return {};
  Bytes b = std::move(spareBuffers_.back());
  spareBuffers_.pop_back();
  return b;
}

void FileTransfer::giveBack(Bytes buffer) {
  // Two cover a phone's upload and one more; what a burst of uploads
  // made beyond that goes back to the system.
  constexpr size_t kSpare = 2;
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(bufferMu_);
  if (spareBuffers_.size() < kSpare) spareBuffers_.push_back(std::move(buffer));
}

net::awaitable<void> FileTransfer::finishUpload(HttpExchange& ex, std::string id, std::filesystem::path file) {
  int64_t size = parseInt64(queryValue(ex.RawQuery(), "size").value_or("")).value_or(0);
  UploadHandler handler;
  bool complete = false;
  {
    std::lock_guard lock(up.mu);
    handler = up.handler;
    auto it = up.pending->find(id);
    // An empty upload is never complete: it stays pending (with nothing
    // stored) until it expires, like any other unfinished one.
    complete = it != up.pending->end() && size >= 1 && it->second.size == size;
    if (complete) up.pending->erase(it);
  }
  if (!complete) {
    co_await answer(ex, http::status::conflict, "incomplete");
    co_return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    co_await answer(ex, http::status::internal_server_error, "lost");
    co_return;
  }
  auto hash = hashFile(in);
  in.close();
  if (!hash || !handler) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    co_await answer(ex, http::status::internal_server_error, "cannot take it");
    co_return;
  }
  auto q = [&](std::string_view key) { return queryValue(ex.RawQuery(), key).value_or(""); };
  Upload u{file.string(), q("name"), q("mime"), *hash, size, q("from"), q("fromName"), q("platform")};
  handler(std::move(u));
  HttpResponse res(http::status::no_content, ex.Request().version());
  res.set(http::field::access_control_allow_origin, "*");
  co_await ex.Respond(std::move(res));
}

}  // namespace tandemly
