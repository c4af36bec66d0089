// The QUIC settings the Hysteria2 listener gives its connections, from the record's windows.
#include "listener/hysteria2/server.h"

#include <gtest/gtest.h>

namespace orvane::listener::hysteria2 {
namespace {

TEST(Hysteria2Listener, QuicSettingsFollowTheRecord) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    uint64_t init_stream, max_stream, init_conn, max_conn;
    uint64_t want_stream, want_stream_max, want_conn, want_conn_max;
  } cases[] = {
      {"defaults", 0, 0, 0, 0, 8 * kMiB, 8 * kMiB, 20 * kMiB, 20 * kMiB},
      {"initial windows", 1 * kMiB, 0, 2 * kMiB, 0, 1 * kMiB, 8 * kMiB, 2 * kMiB, 20 * kMiB},
      {"maxima below the defaults", 0, 4 * kMiB, 0, 6 * kMiB, 4 * kMiB, 4 * kMiB, 6 * kMiB,
       6 * kMiB},
      {"maxima below the initial ones", 3 * kMiB, 2 * kMiB, 9 * kMiB, 5 * kMiB, 2 * kMiB, 2 * kMiB,
       5 * kMiB, 5 * kMiB},
      {"maxima above the initial ones", 1 * kMiB, 16 * kMiB, 2 * kMiB, 32 * kMiB, 1 * kMiB,
       16 * kMiB, 2 * kMiB, 32 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hysteria2Server r;
    r.initial_stream_receive_window = c.init_stream;
    r.max_stream_receive_window = c.max_stream;
    r.initial_connection_receive_window = c.init_conn;
    r.max_connection_receive_window = c.max_conn;
    const auto q = QuicOptionsOf(r);
    const auto& tp = q.params;
    EXPECT_EQ(tp.initial_max_stream_data_bidi_remote, c.want_stream);
    EXPECT_EQ(tp.initial_max_stream_data_bidi_local, c.want_stream);
    EXPECT_EQ(tp.initial_max_stream_data_uni, c.want_stream);
    EXPECT_EQ(tp.initial_max_data, c.want_conn);
    // The windows grow up to the maxima.
    EXPECT_EQ(q.max_stream_receive_window, c.want_stream_max);
    EXPECT_EQ(q.max_connection_receive_window, c.want_conn_max);
    // No cap of the listener's own on a client's concurrent streams.
    EXPECT_EQ(tp.initial_max_streams_bidi, uint64_t{1} << 60);
    EXPECT_EQ(tp.max_idle_timeout_ms, 30000u);
    // An idle client is kept with a PING every 10 s.
    EXPECT_EQ(q.keep_alive, std::chrono::seconds(10));
    EXPECT_TRUE(q.pmtu_discovery);
  }
}

}  // namespace
}  // namespace orvane::listener::hysteria2
