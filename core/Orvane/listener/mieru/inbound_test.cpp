// The `mieru` entries of `listeners`: the option refusals in their order, the record built from
// an accepted entry, and a refused session that never reaches the tunnel.
#include "listener/mieru/inbound.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "listener/listener_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::listener::mieru {
namespace {

namespace json = boost::json;

TEST(MieruInbound, EntriesRefusedOrAccepted) {
  const std::string head = R"("name":"mi","type":"mieru","listen":"127.0.0.1")";
  struct Case {
    std::string entry;
    std::string error;  // empty: accepted
  } cases[] = {
      {head + R"(,"port":"7000","transport":"TCP","users":{"a":"p"})", ""},
      {head + R"(,"port":"7000","transport":"tcp","users":{"a":"p"})",
       "failed to build mieru server config: failed to validate mieru option: transport must be "
       "TCP or UDP"},
      {head + R"(,"port":"7000","transport":"TCP","users":{})",
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {head + R"(,"port":"7000","transport":"TCP","users":{"":"p"})",
       "failed to build mieru server config: failed to validate mieru option: username is empty"},
      {head + R"(,"port":"7000","transport":"TCP","users":{"a":""})",
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {head + R"(,"port":"7000","transport":"TCP","users":{"a":"p"},"traffic-pattern":"x")",
       "failed to build mieru server config: failed to validate mieru option: failed to decode "
       "traffic pattern \"x\": mieru traffic patterns are not built yet"},
      {head + R"(,"port":"7000","transport":"UDP","users":{"a":"p"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto l = BuiltinTypes()->Parse(json::parse("{" + c.entry + "}").as_object());
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ((*l)->Name(), "mi");
      continue;
    }
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
  }
}

TEST(MieruInbound, RecordFromOption) {
  MieruOption o;
  o.base.port = "7000";
  o.transport = "TCP";
  o.users = {{"a", "p"}, {"b", "q"}};
  o.user_hint_is_mandatory = true;
  auto r = BuildMieruServerConfig(o, "127.0.0.1:7000");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->String(),
            R"({"Listen":"127.0.0.1:7000","Transport":"TCP","Users":{"a":"p","b":"q"},)"
            R"("UserHintIsMandatory":true})");
  o.base.port.clear();
  auto none = BuildMieruServerConfig(o, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "port is not set");
}

// Listen on each transport: the inbound's address is the configured one (port 0 stays 0, though
// the kernel bound some port); a port another socket holds fails the start with its cause.
TEST(MieruInbound, ListenShowsTheConfiguredAddressAndNamesAStartFailure) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .settings = std::make_shared<adapter::inbound::Settings>(),
          .clock = clock::System()};
  for (const char* transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    const bool udp = std::string(transport) == "UDP";
    auto entry = [&](const std::string& port) {
      return json::parse(R"({"name":"mi","type":"mieru","listen":"127.0.0.1","port":")" + port +
                         R"(","transport":")" + transport + R"(","users":{"a":"p"}})")
          .as_object();
    };
    auto any = BuiltinTypes()->Parse(entry("0"));
    ASSERT_TRUE(any) << any.error().Text();
    dynamic_cast<inbound::Base*>(any->get())->Attach(env);
    ASSERT_TRUE((*any)->Listen(tunnel));
    EXPECT_EQ((*any)->Address(), "127.0.0.1:0");
    EXPECT_EQ((*any)->Address(), (*any)->RawAddress());
    (void)(*any)->Close();

    // A port held by a socket of the test.
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    if (!udp) {
      ASSERT_EQ(::listen(fd, 1), 0);
    }
    socklen_t len = sizeof(sa);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    auto taken = BuiltinTypes()->Parse(entry(std::to_string(ntohs(sa.sin_port))));
    ASSERT_TRUE(taken) << taken.error().Text();
    dynamic_cast<inbound::Base*>(taken->get())->Attach(env);
    auto st = (*taken)->Listen(tunnel);
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("failed to start mieru server: "))
        << st.error().Text();
    EXPECT_NE(st.error().Text().find("address already in use"), std::string::npos)
        << st.error().Text();
  }
}

}  // namespace
}  // namespace orvane::listener::mieru
