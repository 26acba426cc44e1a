// The "/blob/" route: serving blobs kept here and relaying others'.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <limits>

#include "core/ca_net.h"
#include "core/file_transfer.h"
#include "core/http.h"
#include "core/http_query.h"
#include "core/https_client.h"
#include "core/node.h"

namespace tandemly {
namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kBlobPrefix = "/blob/";

net::awaitable<void> answer(HttpExchange& ex, http::status status, std::string_view text) {
  auto res = textResponse(ex.Request(), status, text);
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_expose_headers, "X-Blob-Size");
  co_await ex.Respond(std::move(res));
}

// Notices a client that goes away while the relay waits for the owner:
// reads from the client until it closes (or sends the start of another
// request, which is kept for the server), then fires abort. Stop ends it
// and waits; the client's stream is then free for the server again.
class ClientWatch {
 public:
  ClientWatch(HttpExchange& ex, std::shared_ptr<AbortSwitch> abort)
      : ex_(ex), abort_(std::move(abort)), state_(std::make_shared<State>(ex.Stream().get_executor())) {
    net::co_spawn(ex.Stream().get_executor(), watch(ex_, abort_, state_), net::detached);
  }

  net::awaitable<void> Stop() {
    state_->stopping = true;
    if (!state_->done) {
      error_code ec;
      ex_.Stream().next_layer().cancel(ec);
    }
    while (!state_->done) co_await state_->wake.async_wait(kUseTuple);
  }

 private:
  struct State {
    explicit State(const net::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    net::steady_timer wake;
    bool stopping = false;
    bool done = false;
  };

  static net::awaitable<void> watch(HttpExchange& ex, std::shared_ptr<AbortSwitch> abort, std::shared_ptr<State> st) {
    auto& buf = ex.Buffer();
    auto [ec, n] = co_await ex.Stream().async_read_some(buf.prepare(512), kUseTuple);
    buf.commit(n);
    if (ec && !st->stopping) abort->Fire();
    st->done = true;
    st->wake.cancel();
  }

  HttpExchange& ex_;
  std::shared_ptr<AbortSwitch> abort_;
  std::shared_ptr<State> state_;
};

}  // namespace

bool validTransferID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int64_t sealedLength(int64_t size, int64_t from) {
  if (from < 0 || from >= (size + kBlobChunk - 1) / kBlobChunk) return 0;
  int64_t rest = size - from * kBlobChunk;
  return rest + (rest + kBlobChunk - 1) / kBlobChunk * int64_t(kSealOverhead);
}

net::awaitable<bool> corsPreflight(HttpExchange& ex) {
  if (ex.Request().method() != http::verb::options) co_return false;
  HttpResponse res(http::status::no_content, ex.Request().version());
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "PUT, POST");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  res.set(http::field::access_control_max_age, "600");
  co_await ex.Respond(std::move(res));
  co_return true;
}

std::shared_ptr<const HttpHandler> FileTransfer::BlobRoute() {
  auto self = shared_from_this();
  return std::make_shared<HttpHandler>([self](HttpExchange& ex) { return self->serveBlob(ex); });
}

net::awaitable<void> FileTransfer::serveBlob(HttpExchange& ex) {
  if (co_await corsPreflight(ex)) co_return;
  auto method = ex.Request().method();
  if (method != http::verb::get && method != http::verb::head) {
    co_await answer(ex, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  std::string_view path = ex.Path();
  std::string blob(path.substr(std::min(path.size(), kBlobPrefix.size())));
  if (!path.starts_with(kBlobPrefix) || !validTransferID(blob)) {
    co_await answer(ex, http::status::bad_request, "bad id");
    co_return;
  }
  int64_t from = 0;
  if (auto v = queryValue(ex.RawQuery(), "from")) from = std::max<int64_t>(0, parseInt64(*v).value_or(0));
  std::string owner = queryValue(ex.RawQuery(), "owner").value_or("");
  if (!owner.empty() && owner != node_->ID()) {
    co_await proxyBlob(ex, std::move(owner), std::move(blob), from);
    co_return;
  }

  BlobSource source = node_->blobSource();
  auto [file, known] = source ? source(blob) : std::pair<std::string, bool>{};
  std::error_code fec;
  int64_t size = known ? int64_t(std::filesystem::file_size(file, fec)) : 0;
  std::ifstream in;
  if (known && !fec && std::filesystem::is_regular_file(file, fec)) in.open(file, std::ios::binary);
  if (!known || fec || !in) {
    co_await answer(ex, http::status::not_found, "not kept");
    co_return;
  }
  if (from > std::numeric_limits<int64_t>::max() / kBlobChunk ||
      (from * kBlobChunk < size && !in.seekg(from * kBlobChunk))) {
    co_await answer(ex, http::status::bad_request, "bad offset");
    co_return;
  }

  http::response_header<> head;
  head.result(http::status::ok);
  head.set(http::field::access_control_allow_origin, "*");
  head.set(http::field::access_control_expose_headers, "X-Blob-Size");
  head.set(http::field::content_type, "application/octet-stream");
  head.set("X-Blob-Size", std::to_string(size));
  head.set(http::field::content_length, std::to_string(sealedLength(size, from)));
  if (!co_await ex.StartBody(std::move(head))) co_return;
  if (ex.Request().method() == http::verb::head) co_return;

  // Only what the file held when it was measured is sent, so the body
  // matches its announced length; a file that shrank ends it early.
  // Read straight into place and sealed there: one buffer per transfer.
  Bytes chunk(kSealedChunk);
  int64_t left = from * kBlobChunk < size ? size - from * kBlobChunk : 0;
  for (int64_t index = from; left > 0; index++) {
    auto want = std::streamsize(std::min(left, kBlobChunk));
    in.read(reinterpret_cast<char*>(chunk.data() + kChunkTextOffset), want);
    auto got = in.gcount();
    if (got <= 0) break;
    left -= got;
    auto sealed = std::span<uint8_t>(chunk.data(), size_t(got) + kSealOverhead);
    if (!cipher_->SealChunkInPlace(blob, index, sealed)) co_return;
    if (!co_await ex.WriteBody(net::buffer(sealed.data(), sealed.size()))) co_return;
    if (got < want) break;
  }
  co_await ex.EndBody();
}

net::awaitable<void> FileTransfer::proxyBlob(HttpExchange& ex, std::string owner, std::string blob, int64_t from) {
  std::string addr = node_->peerAddr(owner);
  if (addr.empty()) {
    co_await answer(ex, http::status::not_found, "owner offline");
    co_return;
  }
  auto hp = splitHostPort(addr);
  if (!hp || hp->host.empty() || hp->port.empty()) {
    co_await answer(ex, http::status::bad_request, "bad request");
    co_return;
  }

  auto abort = std::make_shared<AbortSwitch>();
  ClientWatch watch(ex, abort);
  std::string target = "/blob/" + blob + "?from=" + std::to_string(from);
  auto res = co_await client_->Get(addr, std::move(target), abort);
  if (!res) {
    co_await watch.Stop();
    log_->debug("blob relay failed", {{"peer", owner}, {"err", res.error()}});
    if (!abort->Fired()) co_await answer(ex, http::status::bad_gateway, "owner unreachable");
    co_return;
  }

  http::response_header<> head;
  head.result((*res)->Status());
  head.set(http::field::access_control_allow_origin, "*");
  head.set(http::field::access_control_expose_headers, "X-Blob-Size");
  if (auto v = (*res)->Header("Content-Type")) head.set(http::field::content_type, *v);
  if (auto v = (*res)->Header("X-Blob-Size")) head.set("X-Blob-Size", *v);
  if (auto n = (*res)->ContentLength()) head.set(http::field::content_length, std::to_string(*n));

  // The watch reads the client's stream while writes go to it: one read
  // and one write at a time, both on this strand, is what the stream allows.
  bool ok = bool(co_await ex.StartBody(std::move(head)));
  if (ex.Request().method() == http::verb::head) ok = false;  // the header was all it asked for
  // Each read fills the buffer unless the body ends first: TLS hands the
  // body over a record (16 KiB) at a time, and a write per record would
  // cost a wake-up of both ends each.
  Bytes buf(kRelayBuffer);
  for (bool end = false; ok && !end;) {
    size_t have = 0;
    while (have < buf.size()) {
      auto n = co_await (*res)->ReadSome(std::span<uint8_t>(buf).subspan(have));
      if (!n) ok = false;
      if (!n || *n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    if (have > 0 && !co_await ex.WriteBody(net::buffer(buf.data(), have))) ok = false;
  }
  co_await watch.Stop();
  if (ok) co_await ex.EndBody();
}

}  // namespace tandemly
