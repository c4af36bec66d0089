// The WebSocket stream transport: one proxied byte stream inside one WebSocket connection (RFC
// 6455), or, in the http-upgrade variant, inside a bare HTTP/1.1 upgrade without framing.
//
// Client: StreamWebsocketConn optionally runs its own TLS step ("wss"), writes the upgrade
// request, reads and checks the answer and hands out a WebsocketConn. With early data (a
// max_early_data above 0, or "ed=<n>" in the path's query) nothing is sent until the first write:
// up to max_early_data bytes of it travel in the upgrade request (in early_data_header_name, or
// appended to the path), the rest as the first frame. The http-upgrade variant returns the
// buffered connection itself; with fast open the answer is read only at the first read.
//
// Server: StreamUpgradedWebsocketConn answers an upgrade request that an HTTP handler decided is
// meant for this transport, takes the connection over and hands out the server-side stream
// (early data in "Sec-WebSocket-Protocol" comes first).
//
// Frames: every write is one final binary frame (a client masks it with a key from the system's
// cryptographic random source); reads return the payload of text, binary and continuation frames
// of a message; pings are answered, a close is answered and ends the stream. A peer that breaks
// the framing (reserved bits or opcodes, a continuation without a message, a control frame that is
// fragmented or longer than 125 bytes, a length with the top bit set) or that ends inside a frame
// fails the read with "websocket error: ..." and the connection is closed. Nothing of a frame is
// buffered beyond a control frame's 125 bytes; the answer and request heads are bounded (8 KiB).
// A read stopped by its deadline (or cancelled) is no fault of the stream: a frame header is taken
// only once it is there whole, so the next read goes on where that one stopped.
//
// One task may read while another writes; pongs and the close frame share the writer's lock.
// The connection given to StreamWebsocketConn is not closed on failure: the caller closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"

namespace orvane::transport::websocket {

// Header map: name -> values, in the order given.
using Headers = std::map<std::string, std::vector<std::string>>;

struct WebsocketConfig {
  std::string host;
  std::string port;
  std::string path;  // may carry a query, such as /path?ed=2048
  Headers headers;   // extra request headers; a "Host" entry replaces the Host line
  bool tls = false;  // run TLS before the upgrade ("wss")
  // The TLS settings when tls is set (required then: the dial fails without them, rather than
  // checking the server against the system's roots alone). An empty server name (without skipping
  // verification) becomes host.
  std::shared_ptr<const component::ca::ClientConfig> tls_config;
  int64_t max_early_data = 0;          // 0 or less: no early data
  std::string early_data_header_name;  // empty: the early data is appended to the path
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
  // Required ("websocket: no clock given"): the close frame's write deadline, and the TLS
  // settings' clock when they carry none.
  clock::ClockPtr clock;
};

// The largest answer (client) or request (server) head taken before the stream starts.
inline constexpr size_t kMaxAnswerHead = 8192;
inline constexpr size_t kMaxRequestHead = 8192;
// Control frames carry at most this many payload bytes (RFC 6455).
inline constexpr size_t kMaxControlPayload = 125;
// The largest frame header: 2 + 8 length bytes + 4 mask bytes.
inline constexpr size_t kFrontHeadroom = 14;

// Reads an "ed" parameter of cfg.path's query: a decimal value sets max_early_data and
// early_data_header_name ("Sec-WebSocket-Protocol") and is removed from the path (the remaining
// parameters sorted by name). Anything else leaves cfg unchanged.
void ApplyEarlyDataPath(WebsocketConfig& cfg);

// The upgrade request for cfg with the given key (empty: the http-upgrade variant) and early
// data text (Base64, empty: none), as sent.
Result<std::string> UpgradeRequest(const WebsocketConfig& cfg, const std::string& key,
                                   const std::string& early = {});

// The frame header of a final frame of n bytes, with the masking key appended when masked.
std::vector<uint8_t> FrameHeader(uint8_t opcode, uint64_t n, bool masked, uint32_t key);

// One parsed frame header.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint32_t key = 0;  // the masking key, its bytes in wire order from the low byte up
  uint64_t length = 0;
  size_t header_size = 0;
};
// The bytes a header starting with these two bytes takes in all.
size_t FrameHeaderSize(uint8_t b0, uint8_t b1);
// Parses the header at the front of b (at least FrameHeaderSize bytes); an error for a header no
// peer may send ("websocket error: ...").
Result<Frame> ParseFrameHeader(std::span<const uint8_t> b);

// "+" -> "-", "/" -> "_", "=" dropped, then URL-safe Base64 without padding.
Result<std::vector<uint8_t>> DecodeEd(std::string_view s);

// The answer to an upgrade: status text after the version ("101 Switching Protocols"), headers.
struct HeadFields {
  std::vector<std::pair<std::string, std::string>> fields;  // as received
  // The first value of name (compared ignoring case); null when absent.
  const std::string* Get(std::string_view name) const;
};
struct Answer {
  std::string status;
  int code = 0;
  HeadFields headers;
};
// Parses one answer head (ending with the empty line).
Result<Answer> ParseAnswerHead(std::string_view head);

// An upgrade request as an HTTP server read it.
struct Request {
  std::string method;
  std::string target;
  HeadFields headers;
};
// Parses one request head (ending with the empty line).
Result<Request> ParseRequestHead(std::string_view head);
// Reads one request head from c (byte by byte, so that bytes behind it stay buffered).
net::Task<Result<Request>> ReadRequestHead(net::wrap::BufferedConn& c);

// The "Upgrade" header is "websocket" (letter case ignored).
bool IsWebSocketUpgrade(const Request& r);
// IsWebSocketUpgrade and no "Sec-WebSocket-Key": the http-upgrade variant.
bool IsV2rayHttpUpdate(const Request& r);
// The early data a client put in "Sec-WebSocket-Protocol"; empty when absent or undecodable.
std::vector<uint8_t> DecodeXray0rtt(const Request& r);

net::Task<Result<net::ConnPtr>> StreamWebsocketConn(const context::Context& ctx, net::ConnPtr c,
                                                    WebsocketConfig cfg);

// What an HTTP server hands the server side: the answer's headers and status, and the take-over
// of the connection.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  // Sends what was written; false from CanFlush: the writer flushes by itself.
  virtual bool CanFlush() const { return false; }
  virtual net::Task<Status> Flush() { co_return Ok(); }
  // False: the connection cannot be taken over (an HTTP/2 stream).
  virtual bool CanHijack() const = 0;
  // The connection with the bytes the server read ahead still in front of it.
  virtual Result<std::shared_ptr<net::wrap::BufferedConn>> Hijack() = 0;
};

// The HTTP/1.1 answer on a connection whose request head was read from c.
class ConnResponseWriter final : public ResponseWriter {
 public:
  explicit ConnResponseWriter(std::shared_ptr<net::wrap::BufferedConn> c) : c_(std::move(c)) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int code) override { code_ = code; }
  bool CanFlush() const override { return true; }
  net::Task<Status> Flush() override;
  bool CanHijack() const override { return true; }
  Result<std::shared_ptr<net::wrap::BufferedConn>> Hijack() override;

 private:
  std::shared_ptr<net::wrap::BufferedConn> c_;
  Headers header_;
  int code_ = 0;
  bool flushed_ = false;
  bool hijacked_ = false;
};

net::Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, const Request& r,
                                                            clock::ClockPtr clock);

enum class Role { kClient, kServer };

// One upgraded connection: frames over the buffered inner connection.
class WebsocketConn final : public net::ForwardingConn,
                            public net::wrap::WriteCloser,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(std::shared_ptr<net::wrap::BufferedConn> c, Role role,
                clock::ClockPtr clock)
      : ForwardingConn(c), bio_(std::move(c)), role_(role), clock_(std::move(clock)) {}

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // With kFrontHeadroom bytes free in front: the header is built there and the payload masked in
  // place, one lower write and no copy.
  net::Task<Status> WriteBuffer(buf::Buffer b) override;
  net::Task<Status> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  // Sends a close frame (status 1000, within 5 seconds) and closes the inner connection; when a
  // write is under way the inner connection is closed at once. Always succeeds.
  Status Close() override;
  // The end of this side's stream. A websocket stream has no half-close that every client takes
  // for a clean end: some clients take any end of the stream (an end of the TLS or TCP stream
  // beneath it, or even a close frame) for a failure and drop what they have not yet passed on.
  // So a server gives the client a second to end the stream first (a client whose answer is
  // complete does), then sends its close frame (status 1000); reading goes on until the client's
  // answer. A client ends the stream beneath (our server takes that for a clean end).
  net::Task<Status> CloseWrite() override;
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  size_t RearHeadroom() const override { return 0; }

 private:
  net::Task<Result<size_t>> ReadFrames(std::span<uint8_t> b);
  // Whether a read can go on without waiting: more of the current frame is buffered, or the
  // whole header of a non-empty data frame is.
  bool MoreBuffered() const;
  net::Task<Status> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  net::Task<Status> WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> payload);
  // The next n bytes, not yet taken; an end before them is a broken frame.
  net::Task<Result<std::span<const uint8_t>>> PeekFull(size_t n);
  // Handles one control frame (its payload unmasked in place); ErrEOF after a close frame.
  net::Task<Status> Control(const Frame& f, std::span<uint8_t> payload);
  // Fails the connection: closes the inner connection and keeps e for every later read.
  Error Broken(Error e);

  std::shared_ptr<net::wrap::BufferedConn> bio_;
  Role role_;
  clock::ClockPtr clock_;
  uint64_t remain_ = 0;  // payload bytes of the current data frame not yet returned
  uint32_t read_key_ = 0;
  uint64_t read_off_ = 0;  // offset into the current frame's payload, for unmasking
  bool read_masked_ = false;
  bool in_message_ = false;  // a fragmented message is open (continuations are its data)
  // Close may come from another thread than the reader's and the writer's.
  std::atomic<bool> closed_by_peer_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> close_sent_{false};  // our close frame is out: no more frames
  std::atomic<bool> lingering_{false};   // CloseWrite's close frame is on its way
  Error read_err_;
  async::Mutex write_mu_;
};

}  // namespace orvane::transport::websocket
