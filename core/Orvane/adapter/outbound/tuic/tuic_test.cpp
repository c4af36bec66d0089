// The tuic outbound's construction: the version choice, the sizes and limits it derives from its
// options, the QUIC and TLS settings, and the refusals.
#include "adapter/outbound/tuic/tuic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

Result<std::shared_ptr<Tuic>> Make(const std::string& extra) {
  std::string text = R"({"name":"t","server":"proxy.test","port":443)" +
                     (extra.empty() ? std::string() : "," + extra) + "}";
  auto o = DecodeOption<TuicOption>(boost::json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewTuic(std::move(*o), testing::TestEnvironment());
}

TEST(TuicOutbound, DerivedSizesAndLimits) {
  struct Case {
    const char* name;
    std::string options;
    bool v4;
    size_t relay;
    uint64_t frame;
    int64_t client_streams;
    uint64_t incoming_streams;
  } cases[] = {
      {"v5 defaults", R"("uuid":"00000000-0000-0000-0000-000000000001")", false, 1252, 1279, 90, 110},
      {"v4 defaults", R"("token":"t")", true, 1252, 1279, 90, 110},
      {"token wins over uuid", R"("token":"t","uuid":"00000000-0000-0000-0000-000000000001")", true,
       1252, 1279, 90, 110},
      {"frame size capped", R"("token":"t","max-datagram-frame-size":1500)", true, 1373, 1400, 90, 110},
      {"relay size capped", R"("token":"t","max-udp-relay-packet-size":2000)", true, 1373, 1400, 90,
       110},
      {"fifty streams", R"("token":"t","max-open-streams":50)", true, 1252, 1279, 50, 55},
      {"negative streams", R"("token":"t","max-open-streams":-5)", true, 1252, 1279, 1, 2},
  };
  for (const auto& c : cases) {
    auto t = Make(c.options);
    ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
    EXPECT_EQ((*t)->Version4(), c.v4) << c.name;
    EXPECT_EQ((*t)->RelayPacketSize(), c.relay) << c.name;
    EXPECT_EQ((*t)->QuicConfig().params.max_datagram_frame_size.value_or(0), c.frame) << c.name;
    EXPECT_EQ((*t)->ClientStreamLimit(), c.client_streams) << c.name;
    EXPECT_EQ((*t)->QuicConfig().params.initial_max_streams_bidi, c.incoming_streams) << c.name;
  }
}

TEST(TuicOutbound, DefaultsWrittenBackAndSettings) {
  auto t = Make(R"("token":"t","heartbeat-interval":-5,"ip":"127.0.0.9","sni":"name.test")");
  ASSERT_TRUE(t);
  const auto& o = (*t)->Option();
  EXPECT_EQ(o.heartbeat_interval, 10000);
  EXPECT_EQ(o.request_timeout, 8000);
  EXPECT_EQ(o.cwnd, 32);
  EXPECT_EQ(o.udp_over_stream_version, 1);
  EXPECT_EQ((*t)->Addr(), "127.0.0.9:443");
  EXPECT_EQ((*t)->TlsConfig()->tls->server_name, "name.test");
  EXPECT_EQ((*t)->TlsConfig()->tls->next_protos, std::vector<std::string>{"h3"});
  EXPECT_FALSE((*t)->TlsConfig()->sessions);  // no 0-RTT: no ticket cache
  EXPECT_EQ((*t)->QuicConfig().params.initial_max_stream_data_bidi_local, 1572864u);
  EXPECT_EQ((*t)->QuicConfig().params.initial_max_data, 6710886u);
  EXPECT_EQ((*t)->QuicConfig().max_stream_receive_window, 15728640u);
  EXPECT_EQ((*t)->QuicConfig().max_connection_receive_window, 67108864u);
  EXPECT_TRUE((*t)->SupportUDP());

  auto rtt = Make(R"("token":"t","reduce-rtt":true,"alpn":["x"],"disable-sni":true)");
  ASSERT_TRUE(rtt);
  EXPECT_TRUE((*rtt)->TlsConfig()->sessions);  // 0-RTT keeps the tickets it needs
  EXPECT_EQ((*rtt)->TlsConfig()->tls->next_protos, std::vector<std::string>{"x"});
  EXPECT_TRUE((*rtt)->TlsConfig()->tls->server_name.empty());
  // Without skip-cert-verify the certificate is still checked, by the name check of
  // name-cert-verify (the refusal itself is shown over real QUIC in the e2e tests).
  EXPECT_TRUE((*rtt)->TlsConfig()->tls->verify_connection);
}

TEST(TuicOutbound, Refusals) {
  auto bad = Make(R"("token":"t","udp-over-stream-version":3)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tuic proxy.test:443 unknown udp over stream protocol version: 3");
  EXPECT_TRUE(Make(R"("token":"t","udp-over-stream-version":2)"));
  // An unknown relay-mode word (upper case included) selects datagrams; nothing fails.
  EXPECT_TRUE(Make(R"("token":"t","udp-relay-mode":"QUIC")"));
  // A missing UUID is no error: the server refuses the all-zero user.
  EXPECT_TRUE(Make(""));
}

}  // namespace
}  // namespace orvane::adapter::outbound
