/*
 * Exercises UiBridge over real loopback connections, using plain Beast HTTP and WebSocket clients.
 * The fixture registers three methods before starting the bridge. Echo hands back its first
 * argument, Fail returns an error, and Slow blocks on a promise. `request` opens a fresh
 * connection for each exchange and sends one HTTP/1.1 request whose Host header names the bridge's
 * own address. `call` adds the bridge token and posts to /api/<method>. The tests cover page
 * serving, argument passing, error mapping, refused calls, concurrency, event delivery and the
 * ui.json file.
 */
#include "shell/ui_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <future>
#include <thread>

#include "core/files.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Tests compare response bodies byte for byte against these strings.
const EmbeddedFile kAssets[] = {
    {"index.html", "<!doctype html><title>Tandemly</title>"},
    {"assets/app.js", "console.log(1)"},
};

// The raw response is kept so tests can check headers as well as status and body.
struct Reply {
  int status;
  std::string body;
  http::response<http::string_body> raw;
};

class UiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.addMethod("Echo", 1, [](const Json& args) -> Result<Json> { return args[0]; });
    bridge.addMethod("Fail", 0, [](const Json&) -> Result<Json> { return fail("порт должен быть в диапазоне 1024–65535"); });
    // The handler blocks until the test fulfils release, which holds one call open while others
    // are tried.
    bridge.addMethod("Slow", 0, [this](const Json&) -> Result<Json> {
      release.get_future().wait();
      return Json("slow done");
    });
    // An assertion in SetUp stops the test when the bridge cannot start.
    ASSERT_TRUE(bridge.start());
  }

  // This is the bridge's own address as a Host value; RefusesBadCalls shows that any other host is
  // answered with 403.
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge.port()); }

  Reply request(http::verb verb, const std::string& target, const std::string& body = "",
                std::map<std::string, std::string> headers = {}) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge.port()));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host());
    // Caller headers are applied after Host, so a case can replace it with a foreign one.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // prepare_payload sets Content-Length from the body, so the bridge knows where the request
    // ends.
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body(), res};
  }

  // emplace leaves a token header that is already present, so a caller can pass its own token.
  Reply call(const std::string& method, const std::string& args, std::map<std::string, std::string> headers = {}) {
    headers.emplace("X-Tandemly-Token", bridge.token());
    return request(http::verb::post, "/api/" + method, args, headers);
  }

  std::shared_ptr<Logger> log = std::make_shared<Logger>(stderrWriter());
  // Members initialise in declaration order, so log exists before the bridge that is given it.
  UiBridge bridge{log, kAssets};
  std::promise<void> release;
};

TEST_F(UiBridgeTest, ServesThePage) {
  auto r = request(http::verb::get, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><title>Tandemly</title>");
  EXPECT_EQ(r.raw[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_THAT(std::string(r.raw["Content-Security-Policy"]), ::testing::HasSubstr("default-src 'self'"));
  EXPECT_EQ(request(http::verb::get, "/assets/app.js").raw[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(request(http::verb::get, "/missing.js").status, 404);
  // A path that climbs out of the asset root is answered with 404 rather than the page.
  EXPECT_EQ(request(http::verb::get, "/../index.html").status, 404);
}

TEST_F(UiBridgeTest, CallsOperationsWithTheirArguments) {
  // Echo returns args[0], so the object comes back without its surrounding array, with non-ASCII
  // text intact.
  auto r = call("Echo", R"([{"deviceName":"ПК","port":47823}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deviceName":"ПК","port":47823})");
  auto f = call("Fail", "[]");
  // A failed Result becomes status 400 with a body of {"error": text}.
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.body, R"({"error":"порт должен быть в диапазоне 1024–65535"})");
}

TEST_F(UiBridgeTest, RefusesBadCalls) {
  // Each row is posted with its own headers. The error is matched as a substring, so "bad JSON: "
  // tolerates whatever parser detail follows.
  struct Case {
    const char* name;
    std::string method, body;
    std::map<std::string, std::string> headers;
    int status;
    const char* error;
  } cases[] = {
      {"unknown method", "Nope", "[]", {}, 404, "unknown method: Nope"},
      {"bad JSON", "Echo", "[1,", {}, 400, "bad JSON: "},
      {"not an array", "Echo", R"({"a":1})", {}, 400, "arguments must be a JSON array"},
      {"too few arguments", "Echo", "[]", {}, 400, "Echo takes 1 argument(s), got 0"},
      {"too many arguments", "Echo", "[1,2]", {}, 400, "Echo takes 1 argument(s), got 2"},
      {"wrong token", "Echo", "[1]", {{"X-Tandemly-Token", "00"}}, 401, "bad token"},
      {"foreign host name", "Echo", "[1]", {{"Host", "evil.example:80"}}, 403, "bad host"},
      {"cross-site origin", "Echo", "[1]", {{"Origin", "http://evil.example"}}, 403, "cross-site request refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // A valid token is added only when the row does not bring its own, so the wrong-token row
    // keeps "00".
    if (!headers.contains("X-Tandemly-Token")) headers["X-Tandemly-Token"] = bridge.token();
    auto r = request(http::verb::post, "/api/" + c.method, c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, ::testing::HasSubstr(c.error));
  }
  // A request with no token header at all is also answered with 401.
  auto noToken = request(http::verb::post, "/api/Echo", "[1]");
  EXPECT_EQ(noToken.status, 401);
  // GET on an API path gives 405 even with a valid token.
  EXPECT_EQ(request(http::verb::get, "/api/Echo", "", {{"X-Tandemly-Token", bridge.token()}}).status, 405);
  // The page from our own origin is welcome.
  EXPECT_EQ(call("Echo", "[1]", {{"Origin", "http://" + host()}}).status, 200);
}

TEST_F(UiBridgeTest, ASlowOperationDoesNotHoldUpOthers) {
  // Slow runs on another thread. If the bridge served calls one at a time, the Echo call below
  // would never be answered, because release is only set after it.
  auto slow = std::async(std::launch::async, [&] { return call("Slow", "[]"); });
  // Echo answers while Slow still waits for its release.
  EXPECT_EQ(call("Echo", "[7]").body, "7");
  release.set_value();
  // The result is JSON-encoded, so the string arrives with its quotes.
  EXPECT_EQ(slow.get().body, "\"slow done\"");
}

TEST_F(UiBridgeTest, EventsReachTheSocketOnlyWithTheToken) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge.port()));
  // The token travels in the query string of the upgrade request.
  ws.handshake(host(), "/events?token=" + bridge.token());
  // The socket is registered just after the handshake, which a loaded
  // machine may delay: emit until one arrives.
  std::atomic<bool> got{false};
  std::thread emitter([&] {
    // The 60-second limit ends the emit loop even when nothing is read.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!got && std::chrono::steady_clock::now() < end) {
      bridge.emit("state", Json{{"running", true}});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  beast::flat_buffer buf;
  // The read blocks until the first event arrives. Later emits may still be in flight, but only
  // this first message is checked.
  ws.read(buf);
  got = true;
  emitter.join();
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"name":"state","data":{"running":true}})");

  websocket::stream<tcp::socket> bad(io);
  bad.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge.port()));
  beast::error_code ec;
  // The error_code overload reports the refused handshake without throwing.
  bad.handshake(host(), "/events?token=wrong", ec);
  EXPECT_TRUE(ec);
}

TEST_F(UiBridgeTest, WritesTheUiFileForASecondLaunch) {
  testing::TempDir dir;
  ASSERT_TRUE(bridge.writeUiFile(dir.path()));
  auto text = readFile(dir / "ui.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"port":)" + std::to_string(bridge.port()) + R"(,"token":")" + bridge.token() + "\"}");
  struct stat st {};
  ::stat((dir / "ui.json").c_str(), &st);
  // Only the owner's read and write bits may be set on the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(bridge.token(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The token rides in the URL fragment of the page address.
  EXPECT_EQ(bridge.pageUrl(), "http://" + host() + "/#token=" + bridge.token());
}

}  // namespace
}  // namespace tandemly
