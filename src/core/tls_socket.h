#pragma once
// A TLS stream for Asio and Beast that runs OpenSSL straight on the
// non-blocking socket. Asio's own ssl::stream keeps two 17 KiB buffers per
// connection plus a BIO pair; with hundreds of idle phone connections that
// is most of the memory they cost. Here OpenSSL reads and writes the socket
// itself (SSL_MODE_RELEASE_BUFFERS frees its buffers while idle) and Asio
// only waits for readiness.
//
// Thread safety: like an Asio socket, one read and one write operation may
// be outstanding at a time, started from the stream's executor (a strand).
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace tandemly {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

class TlsSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  // Takes the connected socket and a fresh SSL object of the right role
  // (SSL_set_accept_state or SSL_set_connect_state already called).
  TlsSocket(tcp::socket sock, SslPtr ssl);
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) noexcept = default;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_.get(); }

  // Completion: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return net::async_compose<Token, void(error_code)>(Op<HandshakeStep, false>{*this, HandshakeStep{this}}, token,
                                                       sock_);
  }

  // Completion: void(error_code, std::size_t). A clean close by the peer
  // reads as net::error::eof.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
      if (net::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    return net::async_compose<Token, void(error_code, std::size_t)>(
        Op<ReadStep, true>{*this, ReadStep{this, first}}, token, sock_);
  }

  // Completion: void(error_code, std::size_t). Small leading buffers (a
  // WebSocket frame header) are gathered with what follows so that they do
  // not travel as TLS records of their own.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    WriteStep step{this, {}, {}};
    auto it = net::buffer_sequence_begin(buffers), end = net::buffer_sequence_end(buffers);
    while (it != end && net::const_buffer(*it).size() == 0) ++it;
    if (it != end) {
      net::const_buffer first(*it);
      if (first.size() >= kGatherBelow || std::next(it) == end) {
        step.data = first;
      } else {
        step.gathered = std::make_shared<std::vector<unsigned char>>();
        for (; it != end && step.gathered->size() < kGatherLimit; ++it) {
          net::const_buffer b(*it);
          size_t take = std::min(b.size(), kGatherLimit - step.gathered->size());
          auto* p = static_cast<const unsigned char*>(b.data());
          step.gathered->insert(step.gathered->end(), p, p + take);
        }
        step.data = net::buffer(*step.gathered);
      }
    }
    return net::async_compose<Token, void(error_code, std::size_t)>(Op<WriteStep, true>{*this, std::move(step)},
                                                                    token, sock_);
  }

  // Sends close_notify if it can do so without waiting. Never blocks.
  void sendCloseNotify() noexcept;
  // close_notify, then shuts the socket down and closes it. Pending
  // operations end with net::error::operation_aborted.
  void close() noexcept;

 private:
  static constexpr size_t kGatherBelow = 1024;
  static constexpr size_t kGatherLimit = 16 * 1024;

  enum class Want { Done, Read, Write };
  struct StepResult {
    Want want = Want::Done;
    error_code ec;
    size_t n = 0;
  };

  struct HandshakeStep {
    TlsSocket* s;
    StepResult operator()() const { return s->handshakeStep(); }
  };
  struct ReadStep {
    TlsSocket* s;
    net::mutable_buffer buf;
    StepResult operator()() const { return s->readStep(buf.data(), buf.size()); }
  };
  struct WriteStep {
    TlsSocket* s;
    net::const_buffer data;
    std::shared_ptr<std::vector<unsigned char>> gathered;  // owns data when gathering
    StepResult operator()() const { return s->writeStep(data.data(), data.size()); }
  };

  // Runs step until it neither waits for the socket; the handler is never
  // called from inside the initiating function.
  template <class Step, bool WithSize>
  struct Op {
    Op(TlsSocket& sock, Step st) : s(sock), step(std::move(st)) {}
    TlsSocket& s;
    Step step;
    bool waited = false;
    bool finished = false;
    StepResult result;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (finished) return complete(self, result.ec, result.n);
      if (ec) return complete(self, ec, 0);
      StepResult r = step();
      if (r.want != Want::Done) {
        waited = true;
        s.sock_.async_wait(r.want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write, std::move(self));
        return;
      }
      if (!waited) {
        finished = true;
        result = r;
        net::post(std::move(self));
        return;
      }
      complete(self, r.ec, r.n);
    }

    template <class Self>
    void complete(Self& self, error_code ec, size_t n) {
      if constexpr (WithSize) self.complete(ec, n);
      else self.complete(ec);
    }
  };

  StepResult handshakeStep();
  StepResult readStep(void* data, size_t size);
  StepResult writeStep(const void* data, size_t size);
  StepResult failure(int ret);

  tcp::socket sock_;
  SslPtr ssl_;
};

// Beast's WebSocket closing handshake ends with these (found by ADL).
void teardown(boost::beast::role_type role, TlsSocket& stream, error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsSocket& stream, TeardownHandler&& handler) {
  stream.sendCloseNotify();
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tandemly
