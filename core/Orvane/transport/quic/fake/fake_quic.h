// FakeQuic: two connected QUIC connections in memory on one executor, for testing the protocols
// above QUIC without packets, keys or timers. Streams keep order, per-stream flow control (a
// writer waits while the peer holds a window of unread bytes), stream credit (an opener waits
// while the peer's limit of live streams is reached; a stream stops counting once both of its
// directions have ended), FIN, RESET_STREAM and STOP_SENDING with their codes, application close
// with code and reason seen by both sides, and datagrams that a full queue or the drop hook
// discards. Everything happens in the order the two sides' calls make it happen. As with real
// QUIC, a stream or connection must be closed: dropping one leaves the peer waiting.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/clock/clock.h"
#include "transport/quic/api/quic.h"

namespace orvane::transport::quic {

struct FakeQuicOptions {
  size_t stream_window = 64 * 1024;  // unread bytes a stream holds before its writer waits
  uint64_t max_bidi_streams = 100;   // live streams each side may have opened at once
  uint64_t max_uni_streams = 100;
  bool datagrams = true;
  size_t max_datagram_payload = 1200;
  size_t datagram_queue = 128;  // unread datagrams a side keeps; more are dropped
  // Called with each datagram's sequence number (per sending side, from 0); true drops it.
  std::function<bool(bool from_client, uint64_t seq)> drop_datagram;
  std::string alpn;
  std::string server_name;
  uint32_t version = 1;
};

// The client's end first, the server's second. Deadlines are points on clock.
std::pair<ConnectionPtr, ConnectionPtr> NewFakeQuicPair(const net::Executor& ex,
                                                        FakeQuicOptions options,
                                                        clock::ClockPtr clock);

}  // namespace orvane::transport::quic
