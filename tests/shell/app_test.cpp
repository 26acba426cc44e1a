// The service's operations as the page calls them, through the bridge.
#include "shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "clipboard/fake_backend.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tandemly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One page file is enough for the bridge to start; the tests call only the API.
const EmbeddedFile kAssets[] = {{"index.html", "<!doctype html>"}};

struct Reply {
  int status;
  std::string body;
};

// Starts a real SyncService with synchronisation off and binds it to a UiBridge, so each test
// reaches the service over HTTP as the page would. TearDown stops the bridge before it shuts the
// service down.
class BoundService : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.DeviceID = "00112233445566aa";
    cfg.DeviceName = "PC";
    cfg.Port = testing::freeTcpPort();
    cfg.Enabled = false;  // JoinLink turns it on: loopback only, ports of its own
    ServiceEnvironment env;
    env.platform = "linux";
    env.clipboardBackend = []() -> Result<std::shared_ptr<ClipboardBackend>> { return std::make_shared<FakeBackend>(); };
    env.loopbackOnly = true;
    env.beaconPort = testing::freeTcpPort();
    env.configDir = home.path();
    service = std::make_shared<SyncService>(log, std::move(env));
    ASSERT_TRUE(service->start(cfg));
    bindService(bridge, service);
    ASSERT_TRUE(bridge.start());
  }
  void TearDown() override {
    bridge.stop();
    (void)service->ServiceShutdown();
  }

  // Posts the arguments as a JSON array to /api/<method>, with the bridge's token header, over a
  // fresh connection. Returns the status and the raw body.
  Reply call(const std::string& method, const Json& args) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge.port()));
    // 11 is HTTP/1.1 in Beast's version numbering.
    http::request<http::string_body> req{http::verb::post, "/api/" + method, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge.port()));
    req.set("X-Tandemly-Token", bridge.token());
    req.body() = dumpCompact(args);
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  }

  testing::TempDir home;
  std::shared_ptr<Logger> log = std::make_shared<Logger>(stderrWriter(), Level::Error);
  std::shared_ptr<SyncService> service;
  UiBridge bridge{log, kAssets};
};

// A service error comes back as 400 with an {"error": ...} body, and so does an argument of the
// wrong type. A successful JoinLink answers "null", and the key it takes is form-decoded, with +
// becoming a space.
TEST_F(BoundService, PairingFromThePage) {
  auto none = call("PairingLinks", Json::array());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"error":"сначала задайте секретный ключ"})");

  auto refused = call("JoinLink", Json::array({"просто текст"}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"не похоже на ссылку Tandemly"})");
  EXPECT_EQ(call("JoinLink", Json::array({42})).status, 400);

  auto joined = call("JoinLink", Json::array({"https://127.0.0.1:9/#k=ключ+группы&n=Office"}));
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.body, "null");
  auto settings = parseJson(call("GetSettings", Json::array()).body);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["secret"], "ключ группы");

  // With a key the links come as a list (empty machines answer the network error).
  auto links = call("PairingLinks", Json::array());
  if (links.status == 200) {
    auto list = parseJson(links.body);
    ASSERT_TRUE(list && list->is_array() && !list->empty());
    // The link's fragment form-encodes the key again, so each UTF-8 byte becomes one %XX and the
    // space becomes +.
    EXPECT_THAT((*list)[0].get<std::string>(), ::testing::EndsWith("/#k=%D0%BA%D0%BB%D1%8E%D1%87+%D0%B3%D1%80%D1%83%D0%BF%D0%BF%D1%8B&n=PC"));
  } else {
    EXPECT_EQ(links.body, R"({"error":"нет подключения к сети"})");
  }
}

}  // namespace
}  // namespace tandemly
