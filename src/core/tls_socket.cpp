#include "core/tls_socket.h"

#include <openssl/err.h>

#include <cerrno>

namespace tandemly {

void ignoreBrokenPipe();  // tls_socket_<platform>.cpp

TlsSocket::TlsSocket(tcp::socket sock, SslPtr ssl) : sock_(std::move(sock)), ssl_(std::move(ssl)) {
  ignoreBrokenPipe();
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  SSL_set_fd(ssl_.get(), int(sock_.native_handle()));
}

TlsSocket::StepResult TlsSocket::failure(int ret) {
  int err = SSL_get_error(ssl_.get(), ret);
  int sysErr = errno;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {Want::Read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Want::Write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::Done, net::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      if (sysErr == 0) return {Want::Done, net::error::eof, 0};
      return {Want::Done, error_code(sysErr, boost::system::system_category()), 0};
    }
    default: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      // Our own side has already shut the session down: the connection is
      // being closed here, as with a cancelled operation.
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_PROTOCOL_IS_SHUTDOWN)
        return {Want::Done, net::error::operation_aborted, 0};
      return {Want::Done, error_code(int(code ? code : 1), net::error::get_ssl_category()), 0};
    }
  }
}

TlsSocket::StepResult TlsSocket::handshakeStep() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) return {};
  return failure(r);
}

TlsSocket::StepResult TlsSocket::readStep(void* data, size_t size) {
  if (size == 0) return {};
  ERR_clear_error();
  errno = 0;
  // SSL_read hands out one record at a time: keep reading what has
  // arrived, so a large message takes one operation per socket wake-up
  // rather than one per 16 KiB record. Whatever stops the loop after some
  // data is reported by the next call.
  auto* p = static_cast<unsigned char*>(data);
  size_t total = 0;
  while (total < size) {
    size_t n = 0;
    int r = SSL_read_ex(ssl_.get(), p + total, size - total, &n);
    if (r == 1) {
      total += n;
      continue;
    }
    if (total == 0) return failure(r);
    ERR_clear_error();
    break;
  }
  return {Want::Done, {}, total};
}

TlsSocket::StepResult TlsSocket::writeStep(const void* data, size_t size) {
  if (size == 0) return {};
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  int r = SSL_write_ex(ssl_.get(), data, size, &n);
  if (r == 1) return {Want::Done, {}, n};
  return failure(r);
}

void TlsSocket::sendCloseNotify() noexcept {
  if (!ssl_ || !SSL_is_init_finished(ssl_.get())) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

void TlsSocket::close() noexcept {
  if (!sock_.is_open()) return;
  sendCloseNotify();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void teardown(boost::beast::role_type role, TlsSocket& stream, error_code& ec) {
  stream.sendCloseNotify();
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tandemly
