// The outbound's construction: the rates from up and down (and their Mbit/s overrides), the
// authentication bytes, the packet layer word, the defaults it writes back, and the QUIC windows.
#include "adapter/outbound/hysteria/hysteria.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::adapter::outbound {
namespace {

Result<std::shared_ptr<Hysteria>> Make(const std::string& extra,
                                       const std::string& server = "hy.example") {
  std::string text = R"({"name":"h","server":")" + server + R"(","port":443)" + extra + "}";
  auto o = DecodeOption<HysteriaOption>(boost::json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewHysteria(std::move(*o), testing::TestEnvironment());
}

TEST(HysteriaOutbound, RatesAuthAndRefusals) {
  struct Case {
    const char* extra;
    uint64_t send, recv;
    const char* auth;
    const char* error;
  } cases[] = {
      {R"(,"up":"100","down":"200")", 12'500'000, 25'000'000, "", nullptr},
      {R"(,"up":"100","up-speed":50,"down":"200","down-speed":10)", 6'250'000, 1'250'000, "", nullptr},
      {R"(,"up":"100 Mbps","down":"8 Mbps","auth-str":"text")", 12'500'000, 1'000'000, "text", nullptr},
      {R"(,"up":"1","down":"1","auth":"aGVsbG8=","auth-str":"ignored")", 125'000, 125'000, "hello", nullptr},
      {R"(,"up":"","up-speed":100,"down":"10")", 0, 0, "", "invaild upload speed: "},
      {R"(,"up":"10","down":"x")", 0, 0, "", "invaild download speed: x"},
      {R"(,"up":"10","down":"10","auth":"not base64!")", 0, 0, "",
       "illegal base64 data at input byte 8"},
  };
  for (const auto& c : cases) {
    auto r = Make(c.extra);
    if (c.error) {
      EXPECT_FALSE(r) << c.extra;
      if (!r) {
        EXPECT_EQ(r.error().Text(), c.error) << c.extra;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.extra << ": " << r.error().Text();
    EXPECT_EQ((*r)->SendBps(), c.send) << c.extra;
    EXPECT_EQ((*r)->RecvBps(), c.recv) << c.extra;
    EXPECT_EQ((*r)->Auth(), c.auth) << c.extra;
  }
}

TEST(HysteriaOutbound, DefaultsWrittenBackAndWindows) {
  auto r = Make(R"(,"up":"10","down":"10","obfs-protocol":"wechat-video","recv-window-conn":1048576)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Option().protocol, "wechat-video");
  EXPECT_EQ((*r)->Option().hop_interval, 10);
  EXPECT_EQ((*r)->Quic().params.initial_max_stream_data_bidi_local, 1048576u);
  EXPECT_EQ((*r)->Quic().params.initial_max_data, 6710886u);
  EXPECT_EQ((*r)->Quic().max_stream_receive_window, 1048576u);  // as given
  EXPECT_EQ((*r)->Quic().max_connection_receive_window, 67108864u);  // the default's maximum
  EXPECT_TRUE((*r)->Quic().pmtu_discovery);
  EXPECT_EQ((*r)->TlsConfig()->tls->next_protos, std::vector<std::string>{"hysteria"});
  auto plain = Make(R"(,"up":"10","down":"10","disable-mtu-discovery":true,"hop-interval":3)");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Option().protocol, "udp");
  EXPECT_EQ((*plain)->Option().hop_interval, 3);
  EXPECT_FALSE((*plain)->Quic().pmtu_discovery);
}

// Words the packet layer refuses fail each dial, not the construction; so does a bad port list.
TEST(HysteriaOutbound, ConnectionTimeErrors) {
  struct Case {
    const char* extra;
    const char* error;
  } cases[] = {
      {R"(,"protocol":"faketcp")", "faketcp is not supported on this platform"},
      {R"(,"protocol":"tcp")", "unsupported protocol: tcp"},
      {R"(,"ports":"1-2-3")", "invalid port range"},
      {R"(,"ports":"abc")", "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = Make(std::string(R"(,"up":"10","down":"10")") + c.extra, "127.0.0.1");
    ASSERT_TRUE(r) << c.extra << ": " << r.error().Text();
    std::string err;
    net::nettest::RunCo([&]() -> net::Task<void> {
      constant::Metadata m;
      m.host = "127.0.0.1";
      m.dst_port = 9;
      auto ctx = context::Background();
      auto conn = co_await (*r)->DialContext(ctx, m);
      if (!conn) err = conn.error().Text();
      (void)(*r)->Close();
      auto after = co_await (*r)->DialContext(ctx, m);
      EXPECT_FALSE(after);
      if (!after) {
        EXPECT_EQ(after.error().Text(), "closed");
      }
    });
    EXPECT_EQ(err, c.error) << c.extra;
  }
}

// The QUIC settings the outbound dials with keep an idle connection alive: on the manual clock
// it stays open for a minute of silence against a server whose idle timeout is 30 s, and the
// server keeps hearing from it.
TEST(HysteriaOutbound, IdleConnectionOutlivesTheIdleTimeout) {
  auto r = Make(R"(,"up":"10","down":"10")");
  ASSERT_TRUE(r) << r.error().Text();
  transport::quic::endpoint::endpointtest::ExpectIdleConnectionOutlivesTheIdleTimeout(
      (*r)->Quic().CopyWithoutController());
}

}  // namespace
}  // namespace orvane::adapter::outbound
