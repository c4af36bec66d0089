// The client side of XHTTP: one Client per outbound, whose Dial gives a stream connection whose
// writes travel to the server in HTTP request bodies (or, in packet-up mode, in separate upload
// requests) and whose reads come from the body of a streaming HTTP response.
//
// How an outbound uses it:
//   auto maker = [=] { return xhttp::NewTransport(dial_raw, wrap_tls, alpn, keep_alive, {clock}); };
//   auto client = xhttp::Client::New(cfg, maker, download_maker_or_null, reality, clock);
//   auto conn = co_await (*client)->Dial(ctx);   // a net::ConnPtr; speak the protocol on it
//   (*client)->Close();                           // when the outbound closes
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/httputils/httputils.h"
#include "common/net/conn.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/message.h"
#include "transport/xhttp/reuse.h"
#include "transport/xhttp/transport.h"

namespace orvane::transport::xhttp {

// A condition for coroutines on any executor: Wait(seen) completes once Notify was called after
// the generation seen was read.
class Cond {
 public:
  uint64_t Gen() const;
  void Notify();
  Task<Status> Wait(uint64_t seen);

 private:
  mutable std::mutex mu_;
  uint64_t gen_ = 0;
  async::detail::WaitList waiters_;
};

// The writing half of a connection.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual Task<Status> Close() = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// A reader that waits until the response is known.
class WaitReadCloser final : public Body {
 public:
  void Set(BodyPtr body);
  void CloseWithError(Error err);
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Status Close() override;
  // The stored error once released (nil while waiting or with a body).
  Error Err() const;
  bool Released() const { return wait_.Released(); }

 private:
  mutable std::mutex mu_;
  async::Latch wait_{1};
  BodyPtr rc_;
  Error err_;
};

// The connection handed to the caller (and, on the server, to the connection handler).
class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::Executor ex, clock::ClockPtr clock, WriterPtr writer, BodyPtr reader,
       std::function<void()> onClose);
  ~Conn() override;

  // net::Conn
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Closes the writer (the upload ends normally), then the reader, then runs the close action.
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override;
  // One deadline for both directions; its expiry closes the connection.
  Status SetDeadline(net::TimePoint t) override;
  Status SetReadDeadline(net::TimePoint t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return SetDeadline(t); }

  // The addresses; written by the connection hook of the first request.
  std::shared_ptr<httputils::NetAddr> Addr() {
    return std::shared_ptr<httputils::NetAddr>(shared_from_this(), &addr_);
  }
  // Completes when Close has finished its steps.
  Task<Status> Closed() { return closed_.Wait(); }

 private:
  net::Executor ex_;
  clock::ClockPtr clock_;
  WriterPtr writer_;
  BodyPtr reader_;
  std::function<void()> onClose_;
  httputils::NetAddr addr_;
  clock::TimerPtr deadline_;
  uint64_t deadline_gen_ = 0;
  std::atomic<bool> closing_{false};
  async::Latch closed_{1};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(Config cfg, TransportMaker upload,
                                             TransportMaker download, bool reality,
                                             clock::ClockPtr clock);
  ~Client();
  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx);
  // Aborts every request of every connection and closes the reuse managers.
  Status Close();
  const std::string& Mode() const { return mode_; }

  Task<Result<net::ConnPtr>> DialStreamOne(const context::Context& ctx);
  Task<Result<net::ConnPtr>> DialStreamUp(const context::Context& ctx);
  Task<Result<net::ConnPtr>> DialPacketUp(const context::Context& ctx);

 private:
  Client() = default;
  std::pair<RoundTripperPtr, RoundTripperPtr> getTransport();
  URL MakeURL(const Config& c) const;

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range scMaxEachPostBytes_;
  Range scMinPostsIntervalMs_;
  std::function<std::string()> generateSessionID_;
  TransportMaker makeTransport_;
  TransportMaker makeDownloadTransport_;
  ReuseManagerPtr uploadManager_, downloadManager_;
  clock::ClockPtr clock_;
};
using ClientPtr = std::shared_ptr<Client>;

// The packet-up uploader: batches a connection's writes into numbered upload requests.
class PacketUpWriter final : public Writer, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(const context::Context& parent, std::shared_ptr<const Config> cfg,
                 int64_t maxEachPost, Range interval, std::string session,
                 RoundTripperPtr transport, net::Executor ex, clock::ClockPtr clock);
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> Close() override;
  uint64_t Seq() const { return seq_; }

 private:
  Task<void> flush();
  Task<Status> write(std::string payload);
  void ArmTimer();

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  int64_t scMaxEachPostBytes_;
  Range scMinPostsIntervalMs_;
  std::string sessionID_;
  RoundTripperPtr transport_;
  net::Executor ex_;
  clock::ClockPtr clock_;
  async::Mutex writeMu_;
  Cond writeCond_;
  uint64_t seq_ = 0;
  std::string buf_;
  bool timer_ = false;
  uint64_t timer_gen_ = 0;
  Error flushErr_;
};

}  // namespace orvane::transport::xhttp
