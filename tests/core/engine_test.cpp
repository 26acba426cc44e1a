// The engine's HTTPS server on loopback, with curl and openssl as
// independent clients.
#include "core/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>

#include "core/ca.h"
#include "core/ca_x509.h"
#include "core/engine_tasks.h"
#include "core/files.h"
#include "core/http.h"
#include "net_support.h"

namespace tandemly {
namespace {

using namespace tandemly::testing;

// The shared secret. The group CA built from it in caDer is the certificate curl is told to trust.
constexpr const char* kGroup = "engine test group";

// Runs a shell command with stderr merged into its output and returns everything printed; if popen
// fails, the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

std::string pemOfDer(const Bytes& der) {
  auto cert = parseCertDER(der);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert->get());
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the returned
  // string before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(len));
}

// Sends raw bytes over TLS and returns whatever comes back until the
// server closes.
net::awaitable<std::string> tlsExchange(int port, std::string request) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, net::use_awaitable);
  // A client TLS object from clientTls(), put into connect state so that async_handshake acts as
  // the client side.
  SslPtr ssl(SSL_new(clientTls()));
  SSL_set_connect_state(ssl.get());
  TlsSocket tls(std::move(s), std::move(ssl));
  co_await tls.async_handshake(net::use_awaitable);
  co_await net::async_write(tls, net::buffer(request), net::use_awaitable);
  std::string out;
  char buf[4096];
  for (;;) {
    // Bytes read are appended before the error check. The loop ends on any error, including the
    // close after the server's last response.
    auto [ec, n] = co_await tls.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

class EngineTest : public ::testing::Test {
 protected:
  TempDir home;
  // Declared after home, and members are built in declaration order, so home.path() is ready here.
  // The engine's config folder, leaf.pem included, lands in the temporary folder.
  ScopedEnv env{"TANDEMLY_HOME", home.path().c_str()};
  IoPool pool;

  // Built here from the group secret alone, yet expected to equal the certificate the engine
  // serves, so the same secret must give the same CA.
  Bytes caDer() {
    auto ca = groupCA(*cipherFor(kGroup), "");
    return (*ca)->CertDER();
  }
  std::string writeCaPem() {
    auto path = (home / "trusted-ca.pem").string();
    std::ofstream(path) << pemOfDer(caDer());
    return path;
  }
};

TEST_F(EngineTest, StartFailures) {
  Config c;
  c.DeviceID = "00000000000000e1";
  c.LoopbackOnly = true;
  auto log = std::make_shared<Logger>(std::make_shared<LogCapture>());

  c.Secret = "";
  auto noKey = StartEngine(c, "linux", nullptr, nullptr, nullptr, log);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().text(), "secret is empty");

  // The configuration folder cannot be made: a file is in the way.
  c.Secret = kGroup;
  ASSERT_TRUE(writeFileOwnerOnly(home / "blocker", "x"));
  {
    // Pointing TANDEMLY_HOME below a regular file makes the folder impossible to create. Only the
    // "certificate: " prefix of the error is checked, with rfind at position 0.
    ScopedEnv blocked("TANDEMLY_HOME", (home / "blocker" / "sub").c_str());
    auto noDir = StartEngine(c, "linux", nullptr, nullptr, nullptr, log);
    ASSERT_FALSE(noDir.has_value());
    EXPECT_EQ(noDir.error().text().rfind("certificate: ", 0), 0u) << noDir.error().text();
  }

  auto first = startEngine("00000000000000e2", "first", kGroup);
  c.Port = first.engine->Port();
  // The first engine still holds the port, so binding it again fails, and the error still matches
  // std::errc::address_in_use.
  auto taken = StartEngine(c, "linux", nullptr, nullptr, nullptr, log);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "port " + std::to_string(c.Port) + ": bind: Address already in use");
  EXPECT_TRUE(taken.error().is(std::errc::address_in_use));
}

TEST_F(EngineTest, CertificateRoutesOverHttpsWithCurl) {
  auto e = startEngine("00000000000000e3", "curly", kGroup);
  std::string ca = writeCaPem();
  std::string base = "https://127.0.0.1:" + std::to_string(e.engine->Port());
  auto body = home / "body";
  auto headers = home / "headers";

  // -sS hides progress but keeps errors, so empty output means curl verified the chain against the
  // CA file and completed the fetch. Headers go to one file and the body to another.
  std::string out = run("curl -sS --cacert " + ca + " -D " + headers.string() + " -o " + body.string() + " " + base +
                        "/tandemly.cer");
  EXPECT_EQ(out, "");
  auto h = readFile(headers);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->rfind("HTTP/1.1 200 OK", 0), 0u) << *h;
  EXPECT_NE(h->find("Content-Type: application/x-x509-ca-cert\r\n"), std::string::npos) << *h;
  EXPECT_NE(h->find("Content-Disposition: attachment; filename=\"Tandemly.cer\"\r\n"), std::string::npos);
  auto got = readFile(body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(got->begin(), got->end()), caDer());

  // Any method, and by the ".local"-less name "localhost" the leaf carries.
  out = run("curl -sS -X POST --cacert " + ca + " -D " + headers.string() + " -o " + body.string() +
            " https://localhost:" + std::to_string(e.engine->Port()) + "/tandemly.mobileconfig");
  EXPECT_EQ(out, "");
  h = readFile(headers);
  EXPECT_NE(h->find("Content-Type: application/x-apple-aspen-config\r\n"), std::string::npos) << *h;
  EXPECT_NE(h->find("Content-Disposition: attachment; filename=\"Tandemly.mobileconfig\"\r\n"), std::string::npos);
  EXPECT_EQ(*readFile(body), (*groupCA(*cipherFor(kGroup), ""))->mobileconfig());

  // No phone app handler: everything else is 404.
  out = run("curl -sS --cacert " + ca + " -w '%{http_code}' " + base + "/");
  // Without -o the body is printed first and -w appends the status code, hence the text followed
  // by 404.
  EXPECT_EQ(out, "404 page not found\n404");
  // The leaf it presented is in "leaf.pem", 0600.
  EXPECT_TRUE(std::filesystem::exists(home / "leaf.pem"));
}

TEST_F(EngineTest, ChainIsLeafThenTheCaTheCerRouteServes) {
  auto e = startEngine("00000000000000e4", "chain", kGroup);
  std::string out =
      run("openssl s_client -connect 127.0.0.1:" + std::to_string(e.engine->Port()) + " -showcerts </dev/null");
  // -showcerts prints every certificate the server sent, in order, as PEM blocks, which this loop
  // cuts out.
  std::vector<std::string> pems;
  for (size_t at = 0; (at = out.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
    size_t end = out.find("-----END CERTIFICATE-----", at);
    // 25 is the length of "-----END CERTIFICATE-----", so each block ends with its end marker, and
    // the next search starts from that marker.
    pems.push_back(out.substr(at, end + 25 - at) + "\n");
    at = end;
  }
  ASSERT_EQ(pems.size(), 2u) << out;
  BioPtr bio(BIO_new_mem_buf(pems[1].data(), int(pems[1].size())));
  X509Ptr second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(second);
  // i2d_X509 with a null output returns the DER length; the second call writes the bytes and moves
  // p forward.
  int len = i2d_X509(second.get(), nullptr);
  Bytes der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_X509(second.get(), &p);
  EXPECT_EQ(der, caDer());
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos);
}

TEST_F(EngineTest, RoutesToThePhoneAppAndRedirectsLikeTheStandardRouter) {
  auto app = std::make_shared<HttpHandler>([](HttpExchange& ex) -> net::awaitable<void> {
    co_await ex.Respond(textResponse(ex.Request(), http::status::ok, "app " + ex.Path()));
  });
  auto e = startEngine("00000000000000e5", "router", kGroup, {}, app);
  std::string base = "https://127.0.0.1:" + std::to_string(e.engine->Port());
  std::string ca = writeCaPem();
  struct Row {
    std::string path, want;
  } rows[] = {
      {"/", "app /\n200"},
      {"/index.html", "app /index.html\n200"},
      {"/tandemly.cer/x", "app /tandemly.cer/x\n200"},  // exact routes have no subtree
      {"/a//b", "301 /a/b"},                              // not in clean form
      {"/x/../tandemly.cer", "301 /tandemly.cer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // --path-as-is stops curl from cleaning "//" and ".." itself, so the server sees the raw path.
    // -w prints the code and redirect target while the body is discarded.
    std::string out = run("curl -sS --path-as-is --cacert " + ca + " -w '%{http_code} %{redirect_url}' -o /dev/null " +
                          base + row.path);
    if (row.want.starts_with("301")) {
      // substr(4) drops "301 " from the expected row, leaving the path that is appended to the
      // base URL.
      EXPECT_EQ(out, "301 " + base + row.want.substr(4));
    } else {
      // Rows without a redirect are fetched again with the body kept, so the output is the
      // handler's text followed by the status code.
      std::string got = run("curl -sS --path-as-is --cacert " + ca + " -w '%{http_code}' " + base + row.path);
      EXPECT_EQ(got, row.want);
    }
  }
}

TEST_F(EngineTest, StopReturnsWithinGraceWhileARequestHangs) {
  std::atomic<bool> entered{false};
  auto slow = std::make_shared<HttpHandler>([&entered](HttpExchange& ex) -> net::awaitable<void> {
    entered = true;
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(30));
    co_await t.async_wait(net::as_tuple(net::use_awaitable));
    co_await ex.Respond(textResponse(ex.Request(), http::status::ok, "late"));
  });
  auto e = startEngine("00000000000000e6", "slow", kGroup, {}, slow);
  auto phone = pool.run(openWs(e.engine->Port()));
  auto request = std::async(std::launch::async, [&] {
    // --max-time 20 bounds curl, so request.get() returns even though the handler never answers in
    // time.
    return run("curl -sS -k --max-time 20 https://127.0.0.1:" + std::to_string(e.engine->Port()) + "/slow");
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  auto started = std::chrono::steady_clock::now();
  e.engine->Stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);  // the grace was given
  EXPECT_LT(took, 3500ms);
  EXPECT_NE(request.get(), "late");
}

TEST_F(EngineTest, BadInputDisturbsNoOneAndHoldsNoStop) {
  auto e = startEngine("00000000000000e7", "sturdy", kGroup);
  int port = e.engine->Port();
  // A phone that stays connected throughout.
  auto phone = pool.run(openWs(port));
  pool.run(readWs(phone));
  // A hello sealed with the group cipher. writeWs returning no error, and the node then listing
  // the ID, show that the phone joined.
  ASSERT_FALSE(pool.run(writeWs(phone, *cipherFor(kGroup)->Seal(helloFrom("00000000000000f1", 0)))));
  ASSERT_TRUE(eventually([&] { return e.engine->Node->IsConnected("00000000000000f1"); }));

  // A client that connects and sends nothing.
  net::io_context io;
  tcp::socket silent(io);
  silent.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  // TLS garbage.
  tcp::socket garbage(io);
  garbage.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  // The literal contains a zero byte, so its length of 18 (five leading bytes plus 13 of text) is
  // given explicitly; a char-pointer constructor would stop at the zero.
  net::write(garbage, net::buffer(std::string("\x16\x03\x01\x00\x05hello garbage", 18)));
  boost::system::error_code ec;
  char buf[64];
  while (!ec) garbage.read_some(net::buffer(buf), ec);  // an alert at most, then closed on us
  // The server closes the connection itself, so the read loop ends with eof.
  EXPECT_EQ(ec, net::error::eof);

  struct Row {
    const char* what;
    std::string request;
    std::string status;
  } rows[] = {
      {"malformed request line", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  // Each malformed request gets its own TLS connection, and the reply must begin with the given
  // status line.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string answer = pool.run(tlsExchange(port, row.request));
    EXPECT_EQ(answer.rfind(row.status, 0), 0u) << answer.substr(0, 80);
  }
  // Requests on one connection keep working.
  std::string two = pool.run(tlsExchange(port,
                                         "GET /tandemly.cer HTTP/1.1\r\nHost: x\r\n\r\n"
                                         "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Two pipelined requests on one connection are both answered in order. Connection: close on the
  // second lets the server close, which ends the read loop in tlsExchange.
  EXPECT_EQ(two.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(two.find("HTTP/1.1 404 Not Found"), std::string::npos);

  EXPECT_TRUE(e.engine->Node->IsConnected("00000000000000f1"));
  auto started = std::chrono::steady_clock::now();
  e.engine->Stop();
  // Idle and half-open connections are closed at once: no grace needed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // After Stop the silent client's connection has been closed, so this read returns an error.
  silent.read_some(net::buffer(buf), ec);
  EXPECT_TRUE(ec);
}

TEST(EngineTasks, CancelEndsTasksAndWaitWaitsForThem) {
  IoPool pool;
  EngineTasks tasks(std::make_shared<Logger>(std::make_shared<LogCapture>()));
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < 3; i++) {
    // Each task waits an hour on a timer, so only cancellation can end it within the test.
    ASSERT_TRUE(tasks.Spawn(pool.io.get_executor(), [&started, &ended]() -> net::awaitable<void> {
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
      started++;
      // as_tuple turns cancellation into an error code instead of an exception, so the task goes
      // on to its sleep and ended++.
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
      std::this_thread::sleep_for(50ms);  // still counted while it winds down
      ended++;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  auto cancelled = std::chrono::steady_clock::now();
  tasks.Cancel();
  // Wait must block until every task body has returned, including the 50 ms wind-down, so ended is
  // 3 right after it.
  tasks.Wait();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  // After Cancel, Spawn refuses new tasks and returns false.
  EXPECT_FALSE(tasks.Spawn(pool.io.get_executor(), []() -> net::awaitable<void> { co_return; }));
}

}  // namespace
}  // namespace tandemly
