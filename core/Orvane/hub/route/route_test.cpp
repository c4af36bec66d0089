#include "hub/route/route.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/net/pipe.h"
#include "common/testsupport/ports_testing.h"
#include "common/testsupport/wait_testing.h"
#include "hub/route/router.h"
#include "hub/route/ws.h"

namespace orvane::hub::route {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;

// Whether a socket listens on the loopback port: binding it (with SO_REUSEADDR, which Linux still
// refuses beside a listener) fails. A connect would be wrong here: to a free port in the ephemeral
// range it can meet itself and succeed.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() {
    home = std::filesystem::temp_directory_path() / ("route-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    Deps d;
    d.runtime = &rt;
    d.clock = clock::System();
    d.paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), home.string(),
                                                       false, std::vector<std::string>{});
    d.inbound_settings = std::make_shared<adapter::inbound::Settings>();
    controller = std::make_unique<Controller>(std::move(d));
  }
  ~ControllerFixture() override {
    controller.reset();
    std::filesystem::remove_all(home);
  }
  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
  std::filesystem::path home;
  std::unique_ptr<Controller> controller;
};

// Re-creations that overlap settle on the newest settings: many calls in a burst leave exactly the
// last address listening, whatever order their tasks ran in.
TEST_F(ControllerFixture, OverlappingReCreationsSettleOnTheNewest) {
  std::vector<int> ports;
  for (int i = 0; i < 8; ++i) ports.push_back(FreePort());
  for (int p : ports) {
    Config c;
    c.Addr = "127.0.0.1:" + std::to_string(p);
    c.Secret = "s";
    controller->ReCreateServer(c);
  }
  std::string want = "127.0.0.1:" + std::to_string(ports.back());
  testsupport::WaitUntil([&] { return controller->BoundAddr(kTCP) == want; });
  EXPECT_EQ(controller->BoundAddr(kTCP), want);
  // Once every task of the burst is over, no late one has taken the slot back.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return controller->StartsPending() == 0; }));
  EXPECT_EQ(controller->BoundAddr(kTCP), want);
  EXPECT_TRUE(Listening(ports.back()));
  for (size_t i = 0; i + 1 < ports.size(); ++i) EXPECT_FALSE(Listening(ports[i])) << ports[i];

  // An empty address only closes.
  controller->ReCreateServer(Config{});
  testsupport::WaitUntil([&] { return controller->BoundAddr(kTCP).empty(); });
  EXPECT_EQ(controller->BoundAddr(kTCP), "");
  // The socket itself is closed on its executor, a moment after the slot is cleared.
  testsupport::WaitUntil([&] { return !Listening(ports.back()); });
  EXPECT_FALSE(Listening(ports.back()));
}

TEST_F(ControllerFixture, ANameThatIsNotAnAddressIsRefused) {
  Config c;
  c.Addr = "example.invalid:9090";
  c.UnixAddr = "sock/api.sock";
  controller->ReCreateServer(c);
  // The unix kind is independent of the refused TCP one (up to 10 s on a busy machine).
  testsupport::WaitUntil([&] { return !controller->BoundAddr(kUnix).empty(); });
  EXPECT_EQ(controller->BoundAddr(kUnix), (home / "sock/api.sock").string());
  EXPECT_EQ(controller->BoundAddr(kTCP), "");
}

// One request through the server and a router with the given options; the raw answer.
std::string Exchange(RouterOptions opt, const std::string& request) {
  boost::asio::io_context io;
  auto [client, server] = net::Pipe(io.get_executor(), orvane::clock::System());
  RouteSpec r;
  r.method = "GET";
  r.pattern = "/x";
  r.fn = [](Request&, Response& res) -> Task<void> { co_await SendText(res, 200, "x"); };
  auto router = std::make_shared<Router>(std::move(opt), std::vector<RouteSpec>{r});
  auto srv = std::make_shared<Server>(nullptr, router, clock::System(),
                                      [&] { return net::Executor(io.get_executor()); },
                                      ServerOptions{.idle_timeout = std::chrono::milliseconds(5)});
  std::string wire;
  runtime::Spawn(io.get_executor(), srv->ServeConn(server), "serve");
  runtime::Spawn(
      io.get_executor(),
      [c = client, &request, &wire]() -> Task<void> {
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          wire.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      },
      "client");
  io.run();
  return wire;
}

TEST(Router, ConfiguredOriginsGetPrivateNetworkAccessWhenAllowed) {
  const std::string preflight =
      "OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://web.test\r\n"
      "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: Authorization\r\n"
      "Access-Control-Request-Private-Network: true\r\n\r\n";
  std::string granted = Exchange({.secret = "s", .origins = {"http://web.test"}, .private_network = true},
                                 preflight);
  EXPECT_NE(granted.find("Access-Control-Allow-Private-Network: true"), std::string::npos) << granted;
  EXPECT_NE(granted.find("Access-Control-Allow-Origin: http://web.test"), std::string::npos);
  std::string denied = Exchange({.secret = "s", .origins = {"http://web.test"}, .private_network = false},
                                preflight);
  EXPECT_EQ(denied.find("Access-Control-Allow-"), std::string::npos) << denied;
  // A rebinding name is refused before anything else; the secret as "Bearer <secret>" only.
  std::string rebound = Exchange({.secret = "s"}, "GET /x HTTP/1.1\r\nHost: attacker.example\r\n"
                                                  "Authorization: Bearer s\r\n\r\n");
  EXPECT_TRUE(rebound.starts_with("HTTP/1.1 403")) << rebound;
  std::string ok = Exchange({.secret = "s"}, "GET /x HTTP/1.1\r\nHost: localhost:9090\r\n"
                                             "Authorization: Bearer s\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  std::string wrong = Exchange({.secret = "s"}, "POST /x HTTP/1.1\r\nHost: [::1]:9\r\n"
                                                "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 405")) << wrong;
  EXPECT_NE(wrong.find("Allow: GET"), std::string::npos);
  // A head that never ends is answered once it passes the limit.
  std::string huge = Exchange({}, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " +
                                      std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 431")) << huge.substr(0, 100);
}

TEST(WsFrame, LengthForms) {
  struct Case {
    uint64_t n;
    std::string head;
  };
  for (const auto& c : std::vector<Case>{{0, std::string("\x81\x00", 2)},
                                         {125, "\x81\x7d"},
                                         {126, std::string("\x81\x7e\x00\x7e", 4)},
                                         {65535, "\x81\x7e\xff\xff"},
                                         {70000, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)}}) {
    EXPECT_EQ(WsFrameHeader(1, c.n), c.head) << c.n;
  }
}

TEST(Cors, OriginRules) {
  std::vector<std::string> local{"http://127.0.0.1:*", "http://localhost"};
  EXPECT_TRUE(OriginAllowed(local, "http://127.0.0.1:8080"));
  EXPECT_TRUE(OriginAllowed(local, "HTTP://LOCALHOST"));
  EXPECT_FALSE(OriginAllowed(local, "http://localhost.evil.example"));
  EXPECT_FALSE(OriginAllowed(local, "http://127.0.0.1.evil.example"));
  EXPECT_TRUE(OriginAllowed({"*"}, "https://anything.example"));
  EXPECT_TRUE(SafeEqual("abc", "abc"));
  EXPECT_FALSE(SafeEqual("abc", "abd"));
  EXPECT_FALSE(SafeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace orvane::hub::route
