// Transport parameters: every field through a write and a read, defaults left off the wire,
// unknown parameters passed over, and the values and senders the rules refuse.
#include "transport/quic/wire/transport_params.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/crypto_testing.h"
#include "transport/quic/wire/packet.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::wire {
namespace {

using crypto::testutil::Hex;

// Each field is set to something other than its default, so a field dropped by either the writer
// or the reader would come back as its default and break the whole-struct comparison.
TEST(TransportParameters, EveryFieldRoundTrips) {
  TransportParameters tp;
  tp.original_destination_connection_id = std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
  tp.stateless_reset_token = std::array<uint8_t, 16>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  PreferredAddress pa;
  pa.ipv4 = {127, 0, 0, 1};
  pa.ipv4_port = 4433;
  pa.ipv6[15] = 1;
  pa.ipv6_port = 4434;
  pa.connection_id = {0xaa, 0xbb};
  pa.reset_token.fill(0x5a);
  tp.preferred_address = pa;
  tp.retry_source_connection_id = std::vector<uint8_t>{0x11};
  tp.max_idle_timeout_ms = 30000;
  tp.max_udp_payload_size = 1452;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_stream_data_bidi_local = 1 << 18;
  tp.initial_max_stream_data_bidi_remote = 1 << 17;
  tp.initial_max_stream_data_uni = 1 << 16;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 3;
  tp.ack_delay_exponent = 10;
  tp.max_ack_delay_ms = 40;
  tp.disable_active_migration = true;
  tp.active_connection_id_limit = 8;
  // An optional holding an empty vector differs from an absent one under operator==, so the
  // parameter has to go out with length zero for the comparison to hold.
  tp.initial_source_connection_id = std::vector<uint8_t>{};  // present and empty
  tp.version_information = VersionInformation{kVersion2, {kVersion2, kVersion1}};
  tp.max_datagram_frame_size = 65535;
  std::vector<uint8_t> out;
  AppendTransportParameters(tp, out);
  // The four server-only fields are set above, so reading with from_server false would fail here.
  auto back = ParseTransportParameters(out, /*from_server=*/true);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, tp);

  // Defaults are not written; an empty list reads as the defaults.
  std::vector<uint8_t> none;
  AppendTransportParameters(TransportParameters{}, none);
  EXPECT_TRUE(none.empty());
  auto defaults = ParseTransportParameters(none, false);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, TransportParameters{});
  // Absent and zero are different states for this field, so the check is on presence and not on a
  // value.
  EXPECT_FALSE(defaults->max_datagram_frame_size);
}

TEST(TransportParameters, UnknownParametersArePassedOver) {
  // A reserved parameter (31 * 1 + 27 = 0x3a) with a value, then initial_max_data = 5.
  auto in = Hex("3a03aabbcc" "040105");
  // Read as ID, length, value: 3a 03 covers aabbcc, and 04 01 05 follows. The reader must step
  // over exactly three bytes, or aa would be taken for the start of the next parameter.
  auto tp = ParseTransportParameters(in, false);
  ASSERT_TRUE(tp) << tp.error().Text();
  EXPECT_EQ(tp->initial_max_data, 5u);
}

TEST(TransportParameters, RefusedEncodingsAndValues) {
  // Rows are written as ID, length, value, and integer values are varints. In 03024000 the value
  // 40 00 decodes to 0; in 0b0480004000 it decodes to 16384, the first max_ack_delay refused; in
  // 04020501 the varint 05 uses one of the two bytes and leaves 01 over.
  struct Case {
    const char* name;
    std::string hex;
    // The sender decides which rule is reached: the 16-byte reset token is well formed and fails
    // for coming from a client, while the 15-byte one is read as a server's so that the length
    // check is what refuses it.
    bool from_server;
    const char* detail;
  } cases[] = {
      {"truncated header", "04", false, "truncated parameter header"},
      {"value shorter than its length", "040205", false, "truncated parameter value"},
      {"repeated", "040105" "040106", false, "repeated parameter"},
      {"integer with bytes after it", "04020501", false, "integer parameter encoding"},
      {"original dcid from a client", "000101", false, "server-only parameter from a client"},
      {"reset token from a client", "0210" "00000000000000000000000000000000", false,
       "server-only parameter from a client"},
      {"reset token of 15 bytes", "020f" "000000000000000000000000000000", true,
       "stateless_reset_token length"},
      {"payload size below 1200", "03024000", false, "max_udp_payload_size below 1200"},
      {"ack delay exponent 21", "0a0115", false, "ack_delay_exponent above 20"},
      {"max ack delay 2^14", "0b048000" "4000", false, "max_ack_delay of 2^14 or more"},
      {"connection ID limit 1", "0e0101", false, "active_connection_id_limit below 2"},
      {"streams above 2^60", "0808d000000000000001", false, "stream limit above 2^60"},
      {"migration flag with a value", "0c0100", false, "disable_active_migration has a value"},
      {"connection ID of 21 bytes", "0f15" "000000000000000000000000000000000000000000", false,
       "connection ID too long"},
      {"version information of 6 bytes", "1106000000010000", false, "version_information length"},
      {"preferred address with an empty ID", "0d" "29" "7f000001" "115c" "00000000000000000000000000000001" "115d" "00" "00000000000000000000000000000000",
       true, "preferred_address connection ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Hex(c.hex);
    auto tp = ParseTransportParameters(in, c.from_server);
    ASSERT_FALSE(tp);
    EXPECT_TRUE(Is(tp.error(), ErrTransportParameter()));
    // The error kind is the same for every row, so the full text is compared too; a row refused
    // for a reason other than its own would otherwise pass.
    EXPECT_EQ(tp.error().Text(), std::string("quic: transport parameter error: ") + c.detail);
  }
}

}  // namespace
}  // namespace orvane::transport::quic::wire
