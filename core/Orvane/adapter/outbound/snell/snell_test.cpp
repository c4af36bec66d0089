// The snell outbound's reading of its options: version words, UDP per version, reuse per version,
// the obfuscation modes and their refusals, UDP over the stream per version, and the pool's end
// with the outbound.
#include "adapter/outbound/snell/snell.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "common/net/net_testing.h"

#include "adapter/outbound/outbound_testing.h"
#include "adapter/parser.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

Result<std::shared_ptr<Snell>> Make(const std::string& server, const std::string& extra) {
  std::string text = R"({"name":"s","server":")" + server + R"(","port":8443,"psk":"k")" +
                     (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<SnellOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewSnell(std::move(*o), testing::TestEnvironment());
}

TEST(SnellOutbound, Options) {
  struct Case {
    std::string extra;
    std::string want;  // error text, or "version reuse uot mode"
  } cases[] = {
      {"", "1 0 0 "},
      {R"("version":2)", "2 1 0 "},
      {R"("version":2,"reuse":false)", "2 1 0 "},
      {R"("version":3,"reuse":true,"udp":true)", "3 0 1 "},
      {R"("version":4)", "4 0 1 "},
      {R"("version":5,"reuse":true)", "4 1 1 "},
      {R"("version":6)", "snell version error: 6"},
      {R"("version":-1)", "snell version error: -1"},
      {R"("version":2,"udp":true)", "snell version 2 not support UDP"},
      {R"("udp":true)", "snell version 1 not support UDP"},
      {R"("obfs-opts":{"mode":"tls"})", "1 0 0 tls"},
      {R"("obfs-opts":{"mode":"http","host":"h.test"})", "1 0 0 http"},
      {R"("obfs-opts":{"mode":"websocket"})", "snell 127.0.0.1:8443 obfs mode error: websocket"},
      {R"("obfs-opts":{"mode":"shadow-tls","password":"p"})",
       "snell 127.0.0.1:8443 initialize shadow-tls-plugin error: "},
      {R"("obfs-opts":{"mode":"shadow-tls","password":"p","host":"h.test"})",
       "1 0 0 shadow-tls"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.extra);
    auto s = Make("127.0.0.1", tc.extra);
    std::string got = s ? std::to_string((*s)->Version()) + " " + std::to_string((*s)->Reuse()) +
                              " " + std::to_string((*s)->SupportUOT()) + " " + (*s)->ObfsMode()
                        : s.error().Text();
    if (!s && tc.want.back() == ' ') got = got.substr(0, tc.want.size());
    EXPECT_EQ(got, tc.want);
    if (s) {
      EXPECT_EQ(bool((*s)->Pool()), (*s)->Reuse());
    }
  }
  auto v6 = Make("::1", R"("obfs-opts":{"mode":"x"})");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "snell [::1]:8443 obfs mode error: x");
}

// A listening socket nobody accepts on: whether a connection reached it.
struct Backlog {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Backlog() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen";
    }
    port = ntohs(a.sin_port);
  }
  ~Backlog() { ::close(fd); }
  bool Reached(int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
};

// The pooled dial follows the caller's context: a cancelled request opens no connection. Closing
// the outbound closes its pool.
TEST(SnellOutbound, PoolFollowsCallerAndEndsWithTheOutbound) {
  Backlog server;
  std::string text = R"({"name":"s","server":"127.0.0.1","psk":"k","version":2,"port":)" +
                     std::to_string(server.port) + "}";
  auto o = DecodeOption<SnellOption>(json::parse(text).as_object(), {});
  ASSERT_TRUE(o);
  auto s = NewSnell(std::move(*o), testing::TestEnvironment());
  ASSERT_TRUE(s) << s.error().Text();
  constant::Metadata m;
  m.host = "example.test";
  m.dst_port = 80;
  net::nettest::RunCo([&]() -> Task<void> {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    auto c = co_await (*s)->DialContext(ctx, m);
    EXPECT_FALSE(c);
  });
  EXPECT_FALSE(server.Reached(200)) << "a cancelled request dialled the server";
  ASSERT_TRUE((*s)->Close());
  net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await (*s)->DialContext(context::Background(), m);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().Text(), "snell pool closed");
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
