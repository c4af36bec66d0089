// The WebSocket stream transport, client side: one proxied byte stream inside one WebSocket
// connection (or, in the http-upgrade variant, inside a bare HTTP/1.1 upgrade without framing).
//
// StreamWebsocketConn writes the upgrade request, reads and checks the answer and hands out a
// connection whose writes are single masked binary frames and whose reads return the payload of
// text and binary frames; pings are answered, a close frame is answered and ends the stream.
// Frame lengths with the top bit set and control frames over 125 bytes are refused.
// Not in this build: the TLS step ("wss") and early data in the upgrade request; a config that asks
// for either is refused with an error that names it.
//
// One task may read while another writes; the pong and close frames share the writer's lock.
// The connection given to StreamWebsocketConn is not closed on failure: the caller closes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/wrap/conns.h"

namespace orvane::transport::websocket {

struct WebsocketConfig {
  std::string host;
  std::string port;
  std::string path;
  std::map<std::string, std::vector<std::string>> headers;
  bool tls = false;
  int64_t max_early_data = 0;
  std::string early_data_header_name;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
};

// The largest answer head taken from the server before the stream starts.
inline constexpr size_t kMaxAnswerHead = 8192;
// Control frames carry at most this many payload bytes (RFC 6455).
inline constexpr size_t kMaxControlPayload = 125;

// The upgrade request for cfg with the given key (empty: the http-upgrade variant), as sent.
Result<std::string> UpgradeRequest(const WebsocketConfig& cfg, const std::string& key);

// The frame header of a final binary frame of n bytes, with the masking key appended when masked.
std::vector<uint8_t> FrameHeader(uint8_t opcode, uint64_t n, bool masked, uint32_t key);

net::Task<Result<net::ConnPtr>> StreamWebsocketConn(net::ConnPtr c, WebsocketConfig cfg);

enum class Role { kClient, kServer };

// One upgraded connection: frames over the buffered inner connection.
class WebsocketConn final : public net::ForwardingConn {
 public:
  WebsocketConn(std::shared_ptr<net::wrap::BufferedConn> c, Role role)
      : ForwardingConn(c), bio_(std::move(c)), role_(role) {}

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Closes the inner connection; always succeeds. (Close is synchronous here, so no close frame
  // is sent: the peer sees the stream end.)
  Status Close() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  net::Task<Status> ReadFull(std::span<uint8_t> b);
  net::Task<Status> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  // Handles one control frame whose header was read; ErrEOF after a close frame.
  net::Task<Status> Control(uint8_t opcode, bool masked, uint64_t len);

  std::shared_ptr<net::wrap::BufferedConn> bio_;
  Role role_;
  uint64_t remain_ = 0;  // payload bytes of the current data frame not yet returned
  uint32_t read_key_ = 0;
  uint64_t read_off_ = 0;  // offset into the current frame's payload, for unmasking
  bool read_masked_ = false;
  bool closed_by_peer_ = false;
  async::Mutex write_mu_;
};

}  // namespace orvane::transport::websocket
