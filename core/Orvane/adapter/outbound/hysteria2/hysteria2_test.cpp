// The outbound's construction: obfuscation checks, the port list and hop interval, the rates,
// the UDP size default and the TLS defaults.
#include "adapter/outbound/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::adapter::outbound {
namespace {

// Builds an outbound from a JSON fragment spliced in after the fixed name and server, so `extra`
// must be empty or begin with a comma: `,"port":443` gives
// {"name":"h","server":"hy.example","port":443}. Decoding and construction errors come back
// through the same Result, so a row can expect a failure from either stage.
Result<std::shared_ptr<Hysteria2>> Make(const std::string& extra) {
  std::string text = R"({"name":"h","server":"hy.example")" + extra + "}";
  // The parse throws on malformed text, so a mistyped fragment surfaces as an exception and not as
  // one of the expected errors.
  auto o = DecodeOption<Hysteria2Option>(boost::json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewHysteria2(std::move(*o), testing::TestEnvironment());
}

// Every row must fail, and its error text is compared whole. Several rows also fix the order of
// the checks: a port list with an enabled realm is refused as exclusive, but with a bad
// fingerprint added the fingerprint error comes first. For gecko, 2048 to 2048 passes the range
// check and reaches the later refusal, while a maximum of 2049, a minimum of 1300 over the default
// 1200, or a maximum of 400 under the default 512 does not.
TEST(Hysteria2Outbound, RefusedOptions) {
  struct Case {
    const char* extra;
    const char* error;
  } cases[] = {
      {R"(,"port":443,"obfs":"salamander")", "missing obfs password"},
      {R"(,"port":443,"obfs":"Salamander","obfs-password":"x")", "unknown obfs type: Salamander"},
      // Gecko's sizes are checked after their defaults (512 and 1200); the obfuscation itself
      // has no published packet format and is refused by name.
      {R"(,"port":443,"obfs":"gecko","obfs-password":"x")",
       "hysteria2: gecko obfuscation is not built yet"},
      {R"(,"port":443,"obfs":"gecko","obfs-password":"x","obfs-min-packet-size":2048,)"
       R"("obfs-max-packet-size":2048)",
       "hysteria2: gecko obfuscation is not built yet"},
      {R"(,"port":443,"obfs":"gecko","obfs-password":"x","obfs-min-packet-size":1300)",
       "gecko: invalid packet size range"},
      {R"(,"port":443,"obfs":"gecko","obfs-password":"x","obfs-max-packet-size":400)",
       "gecko: invalid packet size range"},
      {R"(,"port":443,"obfs":"gecko","obfs-password":"x","obfs-max-packet-size":2049)",
       "gecko: invalid packet size range"},
      {R"(,"port":443,"obfs":"gecko","obfs-password":"x","obfs-min-packet-size":-1)",
       "gecko: invalid packet size range"},
      {R"(,"port":443,"obfs":"gecko")", "missing obfs password"},
      {R"(,"port":0)", "invalid port"},
      {R"(,"port":0,"ports":"*")", "invalid port"},
      {R"(,"port":443,"ports":"443","hop-interval":"abc")", "invalid range: abc"},
      {R"(,"port":443,"ports":"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29")",
       "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {R"(,"port":443,"realm-opts":{"enable":true,"realm-id":"home"})",
       "create control client: invalid realm server URL \"\": the scheme must be http or https"},
      {R"(,"port":443,"realm-opts":{"enable":true,"server-url":"https://r.example","realm-id":"home"})",
       "create control client: realm: no STUN servers given"},
      {R"(,"port":443,"realm-opts":{"enable":true,"server-url":"https://r.example","stun-servers":["s:1"]})",
       "create control client: realm: realm-id is empty"},
      {R"(,"port":443,"realm-opts":{"enable":true,"server-url":"https://r.example","realm-id":"h",)"
       R"("stun-servers":["s:99999"]})",
       "create control client: realm: invalid STUN server \"s:99999\""},
      // The rendezvous' TLS settings are checked first, and their error comes as it is.
      {R"(,"port":443,"realm-opts":{"enable":true,"fingerprint":"zz"})",
       "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {R"(,"ports":"443-445","realm-opts":{"enable":true,"fingerprint":"zz"})",
       "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {R"(,"ports":"443-445","realm-opts":{"enable":true})",
       "realm and port hopping are mutually exclusive"},
  };
  for (const auto& c : cases) {
    auto r = Make(c.extra);
    // Stops the test if construction succeeds, since there would be no error to read on the next
    // line; a wrong text only marks its row and lets the others run.
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error().Text(), c.error) << c.extra;
  }
}

TEST(Hysteria2Outbound, PortsHopIntervalRatesAndDefaults) {
  // `min` and `max` are seconds. With a port list and no interval both are 30; a lone "3" is
  // raised to 5 for both ends; "0-20" falls back to 30 and 30; "40-20" is put in order as 20 and
  // 40. Ports come out ascending even when the range is written backwards.
  struct Case {
    const char* extra;
    std::vector<uint16_t> ports;
    int64_t min, max;
  } cases[] = {
      {R"(,"ports":"443,8443-8445")", {443, 8443, 8444, 8445}, 30, 30},
      {R"(,"ports":"8445-8443")", {8443, 8444, 8445}, 30, 30},
      {R"(,"ports":"443","hop-interval":"3")", {443}, 5, 5},
      {R"(,"ports":"443","hop-interval":"10-20")", {443}, 10, 20},
      {R"(,"ports":"443","hop-interval":"0-20")", {443}, 30, 30},
      {R"(,"ports":"443","hop-interval":"40-20")", {443}, 20, 40},
      {R"(,"port":443,"hop-interval":"abc")", {}, 0, 0},  // not read without a port list
  };
  for (const auto& c : cases) {
    auto r = Make(c.extra);
    ASSERT_TRUE(r) << c.extra << ": " << r.error().Text();
    EXPECT_EQ((*r)->Ports(), c.ports) << c.extra;
    EXPECT_EQ((*r)->HopMin().count(), c.min) << c.extra;
    EXPECT_EQ((*r)->HopMax().count(), c.max) << c.extra;
  }
  // Expected values are bytes per second. A bare "100" is read as megabits: 100,000,000 / 8 =
  // 12,500,000. "10 MBps" already counts bytes and stays 10,000,000. A word that is no rate gives
  // 0 and does not fail construction.
  struct Rate {
    const char* up;
    uint64_t bps;
  } rates[] = {{"100", 12'500'000}, {"100 Mbps", 12'500'000}, {"10 MBps", 10'000'000}, {"fast", 0}};
  for (const auto& rt : rates) {
    auto r = Make(std::string(R"(,"port":443,"up":")") + rt.up + "\"");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->SendBps(), rt.bps) << rt.up;
  }
  // With a port as the only extra key, the TLS name falls back to the server host and the protocol
  // list to h3.
  auto r = Make(R"(,"port":443)");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Option().udp_mtu, 1197) << "the default is written back into the record";
  EXPECT_EQ((*r)->TlsConfig()->tls->server_name, "hy.example");
  EXPECT_EQ((*r)->TlsConfig()->tls->next_protos, std::vector<std::string>{"h3"});
  EXPECT_TRUE((*r)->SupportUDP());
}

// The QUIC settings the outbound dials with keep an idle connection alive past the server's
// idle timeout: a keep-alive of 10 s, as no option sets one.
// The four window keys: each window starts at its initial value and grows up to its maximum
// (defaults 8 MiB and 20 MiB), never starting above it.
TEST(Hysteria2Outbound, ReceiveWindows) {
  constexpr uint64_t kMiB = 1 << 20;
  // The last row shows the cap: a stream maximum of 4 MiB lies below the default start of 8 MiB,
  // so the start drops to 4 MiB, and the connection window likewise starts at 6 MiB instead of 20.
  // In the third row only the starts change and the maxima keep their defaults.
  struct Case {
    const char* extra;
    uint64_t stream, stream_max, conn, conn_max;
  } cases[] = {
      {"", 8 * kMiB, 8 * kMiB, 20 * kMiB, 20 * kMiB},
      {R"(,"initial-stream-receive-window":1048576,"max-stream-receive-window":16777216,)"
       R"("initial-connection-receive-window":2097152,"max-connection-receive-window":33554432)",
       1 * kMiB, 16 * kMiB, 2 * kMiB, 32 * kMiB},
      {R"(,"initial-stream-receive-window":1048576,"initial-connection-receive-window":2097152)",
       1 * kMiB, 8 * kMiB, 2 * kMiB, 20 * kMiB},
      {R"(,"max-stream-receive-window":4194304,"max-connection-receive-window":6291456)",
       4 * kMiB, 4 * kMiB, 6 * kMiB, 6 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto r = Make(std::string(R"(,"port":443)") + c.extra);
    ASSERT_TRUE(r) << r.error().Text();
    const auto& q = (*r)->Quic();
    // The starting sizes sit in the QUIC transport parameters, the growth limits beside them in
    // the endpoint options, so both places are compared.
    EXPECT_EQ(q.params.initial_max_stream_data_bidi_local, c.stream);
    EXPECT_EQ(q.params.initial_max_data, c.conn);
    EXPECT_EQ(q.max_stream_receive_window, c.stream_max);
    EXPECT_EQ(q.max_connection_receive_window, c.conn_max);
  }
}

TEST(Hysteria2Outbound, IdleConnectionOutlivesTheIdleTimeout) {
  // No timing key is given, so the settings handed to the shared check are the outbound's
  // defaults.
  auto r = Make(R"(,"port":443,"password":"p")");
  ASSERT_TRUE(r) << r.error().Text();
  transport::quic::endpoint::endpointtest::ExpectIdleConnectionOutlivesTheIdleTimeout(
      (*r)->Quic().CopyWithoutController());
}

}  // namespace
}  // namespace orvane::adapter::outbound
