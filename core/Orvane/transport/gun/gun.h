// The gRPC "gun" transport, client side: one proxied byte stream inside one gRPC call, a POST to
// "/" + service name + "/Tun" whose request and response bodies are sequences of gRPC messages,
// each one protobuf message with the stream bytes in field 1:
//
//   00 | length (4 bytes, big-endian) | 0A | varint n | n stream bytes
//
// A Transport is one HTTP/2 connection at a time (dialled again when it has failed or was told to
// go away) carrying many calls; a Client is the pool of transports of one outbound.
//
// Reading refuses what it cannot carry: a response with an HTTP status other than 200 or a
// non-zero grpc-status (in the head or the trailers), and compressed messages (this side never
// offers a compression, so none may come). An undecodable message header is "invalid length" and
// ends the call. A cut message header counts as the end of the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"
#include "transport/h2/session.h"

namespace orvane::transport::gun {

using net::Task;

// "/" + name + "/Tun"; a name that begins with "/" is the path itself.
std::string ServiceNameToPath(std::string_view name);

// Bytes of n as an unsigned LEB128 varint.
size_t VarintSize(uint64_t n);
// The header of a message carrying n bytes (6 + VarintSize(n) bytes) into out (16 bytes room).
size_t PutHeader(uint8_t* out, uint64_t n);
// Bytes a connection needs in front of a payload to write the header in place.
inline constexpr size_t kHeadroom = 16;

// "invalid length".
const Error& ErrInvalidLength();
// "gun: compressed message is not supported".
const Error& ErrCompressed();

// Splits the incoming body into the stream bytes: message headers are taken out, payload bytes
// copied to the caller. Holds no buffer of its own beyond one header.
class MessageDecoder {
 public:
  // Consumes from in (advancing it) and writes payload bytes into out; returns how many were
  // written. An error leaves the decoder failed for good.
  Result<size_t> Decode(std::span<const uint8_t>& in, std::span<uint8_t> out);
  // Payload bytes of the current message not yet returned.
  uint64_t Remain() const { return remain_; }
  // Counts n payload bytes (at most Remain()) that the caller read past the decoder.
  void Consume(size_t n) { remain_ -= n; }
  // What the stream's end means here: nil (a clean end, also for a cut message header) or
  // "invalid length" for a cut varint.
  Error AtEnd() const;

 private:
  uint8_t hdr_[5] = {};
  size_t hdr_len_ = 0;
  bool key_pending_ = false;
  uint64_t var_ = 0;
  size_t var_len_ = 0;
  uint64_t remain_ = 0;
  Error err_;
};

struct Config {
  std::string service_name;  // empty: "GunService"
  std::string user_agent;    // empty: kDefaultUserAgent
  std::string host;          // authority of the calls
  int64_t ping_interval = 0;  // seconds; 0: no health check
};

// The User-Agent of calls whose Config names none: the reference gRPC client's, release 1.36.0.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

// Dials the server; network and address are fixed by the caller.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx)>;

struct TransportOptions {
  clock::ClockPtr clock;  // the deadlines and pings of the calls
  // Whether a TLS connection must have negotiated "h2" (off for camouflage layers, which carry
  // HTTP/2 inside a look-alike handshake).
  bool check_alpn = true;
  h2::SessionOptions session;
};

class Conn;

// The response head of a call must say 200, "application/grpc" and no failing grpc-status.
Status CheckResponse(const h2::Response& r);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // tls: secures every new connection (absent: the connection is used as dialled).
  static std::shared_ptr<Transport> New(DialFunc dial,
                                        std::shared_ptr<const component::ca::ClientConfig> tls,
                                        Config cfg, TransportOptions opt);
  ~Transport();

  // Opens one call. Never fails itself: a failure of the dial or of the request ends the call and
  // shows on its first read and on a write. offered, when given, is a connection dialled for this
  // call: the transport takes it as its next HTTP/2 connection when it needs one, and closes it
  // otherwise.
  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx, net::ConnPtr offered = nullptr);
  // Ends every call and the connection. Always success.
  Status Close();

  int64_t Count() const { return count_.load(); }
  // The HTTP/2 connection now in use (null when none), for tests and statistics.
  h2::ClientSessionPtr CurrentSession() const;

 private:
  friend class Conn;
  Transport() = default;
  // The session for a new call: the current one while it takes streams, else a new one.
  Task<Result<h2::ClientSessionPtr>> Session(const context::Context& ctx, net::ConnPtr offered);
  Task<Result<net::ConnPtr>> DialConn(const context::Context& ctx, net::ConnPtr offered);

  DialFunc dial_;
  std::shared_ptr<const component::ca::ClientConfig> tls_;
  Config cfg_;
  TransportOptions opt_;
  std::string path_;
  std::atomic<int64_t> count_{0};
  std::atomic<bool> closed_{false};
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<async::Mutex> dial_mu_ = std::make_shared<async::Mutex>();
  mutable std::mutex mu_;
  h2::ClientSessionPtr session_;
  std::vector<h2::ClientSessionPtr> sessions_;  // every session made, for Close
};
using TransportPtr = std::shared_ptr<Transport>;

// One call.
class Conn final : public net::Conn,
                   public net::wrap::WriteCloser,
                   public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::Executor ex, clock::ClockPtr clock) : ex_(std::move(ex)), clock_(std::move(clock)) {}
  ~Conn() override;

  // Waits for the call to be answered; its error (also what the first read reports).
  Task<Status> Init();

  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Writes the header into the buffer's headroom when it has 16 bytes of it.
  Task<Status> WriteBuffer(buf::Buffer b) override;
  Status Close() override;
  // Ends the request stream; the response goes on.
  Task<Status> CloseWrite() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override;
  // Any deadline ends the whole call when it passes.
  Status SetDeadline(net::TimePoint t) override;
  Status SetReadDeadline(net::TimePoint t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kHeadroom; }

  // Called by the transport's call task.
  void Started(h2::StreamPtr s, net::NetAddrPtr local, net::NetAddrPtr remote);
  void Finish(Status s);
  void SetOnClose(std::function<void()> f) { on_close_ = std::move(f); }

 private:
  Task<Result<h2::StreamPtr>> WaitStarted();

  net::Executor ex_;
  clock::ClockPtr clock_;
  std::shared_ptr<async::SharedResult<Status>> started_ =
      std::make_shared<async::SharedResult<Status>>();
  std::shared_ptr<async::SharedResult<Status>> init_ =
      std::make_shared<async::SharedResult<Status>>();
  mutable std::mutex mu_;
  h2::StreamPtr stream_;
  net::NetAddrPtr local_, remote_;
  bool closed_ = false;
  std::function<void()> on_close_;
  MessageDecoder dec_;
  std::vector<uint8_t> in_;
  size_t in_off_ = 0;
  Error read_err_;
  clock::TimerPtr deadline_;
};

// The pool of one outbound: each Dial goes to the transport chosen by the pool's limits.
class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  // All three limits 0: at most one connection.
  Client(Maker maker, int64_t max_connections, int64_t min_streams, int64_t max_streams);
  ~Client();

  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx, net::ConnPtr offered = nullptr);
  // Closes every transport; the next Dial starts a new pool.
  Status Close();

  // The transport the next call goes to (made when the limits ask for one).
  TransportPtr GetTransport();
  size_t Transports() const;

 private:
  mutable std::mutex mu_;
  Maker maker_;
  int64_t max_connections_, min_streams_, max_streams_;
  std::vector<TransportPtr> transports_;
};

}  // namespace orvane::transport::gun
