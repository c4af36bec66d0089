// The outbound's construction: QUIC versions, the defaults written back, the TLS and JLS settings,
// and a closed outbound refusing to dial; which dial failures make it try its next QUIC version.
#include "adapter/outbound/shadowquic/shadowquic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "transport/shadowquic/quic_setup.h"

namespace orvane::adapter::outbound {
namespace {

namespace sq = transport::shadowquic;

Result<std::shared_ptr<ShadowQuic>> Make(const std::string& extra) {
  std::string text = R"({"name":"s","server":"sq.example","port":443,"username":"u","password":"p")" + extra + "}";
  auto o = DecodeOption<ShadowQuicOption>(boost::json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewShadowQuic(std::move(*o), testing::TestEnvironment());
}

TEST(ShadowQuicOutbound, DefaultsTlsAndJls) {
  auto out = Make("");
  ASSERT_TRUE(out) << out.error().Text();
  const auto& q = (*out)->QuicConfig();
  EXPECT_EQ(q.version, sq::kQUICVersion1);
  EXPECT_EQ(q.params.initial_max_streams_bidi, 1024u);
  EXPECT_EQ(q.params.initial_max_streams_uni, 1024u);
  EXPECT_EQ(q.params.max_datagram_frame_size, 1400u);
  EXPECT_EQ(q.params.initial_max_stream_data_bidi_local, 1572864u);
  EXPECT_EQ(q.params.initial_max_data, 6710886u);
  EXPECT_EQ(q.max_stream_receive_window, 15728640u);
  EXPECT_EQ(q.max_connection_receive_window, 67108864u);
  EXPECT_EQ((*out)->Option().cwnd, 32);
  const auto& tls = (*out)->TlsConfig();
  EXPECT_EQ(tls->tls->server_name, "sq.example");
  EXPECT_EQ(tls->tls->next_protos, (std::vector<std::string>{"h3"}));
  ASSERT_TRUE(tls->jls);
  EXPECT_EQ(tls->jls->username, "u");
  EXPECT_EQ(tls->jls->password, "p");
  EXPECT_FALSE(tls->sessions);

  auto set = Make(R"(,"sni":"front.example","alpn":["h3-29"],"zero-rtt":true,"recv-window-conn":1000,"recv-window":2000,"max-open-streams":7,"max-datagram-frame-size":1200)");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ((*set)->TlsConfig()->tls->server_name, "front.example");
  EXPECT_EQ((*set)->TlsConfig()->tls->next_protos, (std::vector<std::string>{"h3-29"}));
  EXPECT_TRUE((*set)->TlsConfig()->sessions);
  EXPECT_EQ((*set)->QuicConfig().params.initial_max_stream_data_bidi_remote, 1000u);
  EXPECT_EQ((*set)->QuicConfig().params.initial_max_data, 2000u);
  EXPECT_EQ((*set)->QuicConfig().max_stream_receive_window, 1000u);
  EXPECT_EQ((*set)->QuicConfig().max_connection_receive_window, 2000u);
  EXPECT_EQ((*set)->QuicConfig().params.initial_max_streams_bidi, 7u);
  EXPECT_EQ((*set)->QuicConfig().params.max_datagram_frame_size, 1200u);
}

TEST(ShadowQuicOutbound, QuicVersions) {
  auto v2 = Make(R"(,"quic-versions":["V2","rfc_9000","v2"])");
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ(v2->get()->QuicConfig().version, sq::kQUICVersion2);
  EXPECT_EQ(v2->get()->QuicVersions(), (std::vector<uint32_t>{sq::kQUICVersion2, sq::kQUICVersion1}));
  auto bad = Make(R"(,"quic-versions":["v3"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported QUIC version \"v3\" (supported: v1, v2)");
}

// Only the QUIC stack's version-negotiation failure, however the dial wrapped it, moves on to the
// next version; a close whose text reads the same (a server's reason, a wrapper's words) does not.
TEST(ShadowQuicOutbound, RefusedVersionIsKnownByIdentity) {
  namespace quic = transport::quic;
  struct Case {
    const char* name;
    Error error;
    bool refused;
  } cases[] = {
      {"the stack's error", quic::ErrVersionNegotiation(), true},
      {"wrapped by the dial", Errorf("dial: %w", quic::ErrVersionNegotiation()), true},
      {"a peer's close with that reason",
       Errorf("%w: %s", quic::ErrConnectionLost(), "version negotiation"), false},
      {"the same text", Error::New(quic::ErrVersionNegotiation().Text()), false},
      {"connection lost", quic::ErrConnectionLost(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusedQuicVersion(c.error), c.refused) << c.error.Text();
  }
}

TEST(ShadowQuicOutbound, AClosedOutboundDoesNotDial) {
  auto out = Make("");
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Close());
  net::nettest::RunCo([&]() -> net::Task<void> {
    constant::Metadata m;
    m.host = "x.example";
    m.dst_port = 80;
    auto c = co_await (*out)->DialContext(context::Background(), m);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().Text(), net::ErrClosed().Text());
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
