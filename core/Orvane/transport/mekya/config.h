// mekya: mKCP datagrams carried in HTTPS requests for networks where only HTTP gets through. The
// client posts batches of datagrams to one URL and receives the server's datagrams in the response
// bodies; the requests of one link share a session identifier ("X-Session-ID"). The server hands
// each session's datagrams to an mKCP listener as if each session were one peer address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/netip/netaddr.h"
#include "transport/mkcp/config.h"

namespace orvane::transport::mekya {

// Filled by the option parsers; no defaults are applied here, zero values act as each field says.
struct Config {
  mkcp::Config KCP;
  std::string URL;                 // client: request address, https only
  int64_t H2PoolSize = 0;          // client: HTTP/2 transports used in turn; below 2: one
  int64_t MaxWriteDelay = 0;       // client, ms: a request leaves at most this long after its
                                   // first datagram; 0: at once
  int64_t MaxRequestSize = 0;      // client, bytes: bound of a request body; <= 0: none
  int64_t PollingIntervalInitial = 0;  // client, ms: an empty poll after this much idle time
                                       // (floored at kMinPollingInterval)
  int64_t MaxWriteSize = 0;        // server, bytes: a response ends after this many; <= 0: none
  int64_t MaxWriteDurationMs = 0;  // server, ms: a response ends after this long; 0: at once
  int64_t MaxSimultaneousWriteConnection = 0;  // server: streaming responses per session; <= 0:
                                               // no bound
  int64_t PacketWritingBuffer = 0;  // server, datagrams queued per session for a response; 0: a
                                    // datagram passes only when a response waits for it
};

// The least time between two polls of a session: a polling interval of 0 or less would start
// requests back to back without waiting for their answers.
inline constexpr int64_t kMinPollingInterval = 10;
// The most requests of one client session in flight at once; a cycle that would start another
// waits for one to end.
inline constexpr size_t kMaxOutstandingRequests = 32;
// Server: the most live sessions, and how long a session may go without a request before it is
// removed (any client can open sessions: the identifier is not authenticated). A new session
// beyond the bound takes the place of the stalest one that has never been answered, or failing
// that of the stalest one, so that strangers cannot keep a genuine client out.
inline constexpr size_t kMaxSessions = 4096;
inline constexpr int64_t kSessionIdleSeconds = 120;
// Server: how long an accepted connection has for its TLS handshake and first request bytes, and
// the HTTP time-outs: the read of a request (head and body), the write of its response and the
// idle wait for the next request.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHTTPTimeout{240};

// An address known only by its text ("tcp", "host:port"): a session, or the server of a client.
class TextAddr final : public netip::NetAddr {
 public:
  TextAddr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }

 private:
  std::string network_, text_;
};

}  // namespace orvane::transport::mekya
