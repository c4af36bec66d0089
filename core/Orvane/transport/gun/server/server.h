// The gRPC "gun" transport, server side. A gRPC call to the service path (a POST whose
// Content-Type begins with "application/grpc") is answered with status 200, Content-Type
// "application/grpc" and TE "trailers"; its request body and its response body then carry one
// proxied stream in gun messages (see transport/gun/gun.h), handed to the connection handler as a
// stream connection. Every other request goes to the fallback handler (none: 404).
//
// The stream lives as long as the connection handler runs, or until the connection is closed or
// the call is ended by the client: then the response ends, and later writes fail with "use of
// closed network connection". Request-body read errors other than the body's end are reported as
// "h2: <error>"; a body that is not gun framing ends the stream with "invalid length" (a cut message
// header counts as its end), and a compressed message is refused.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/gun/gun.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::gun {

// Serves one stream; returning ends the call.
using ConnHandler = std::function<Task<void>(net::ConnPtr)>;

// The HTTP handler of a gRPC carrier: service_name as ServiceNameToPath takes it; fallback may be
// null. clock runs the deadlines of the streams.
xhttp::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                xhttp::Handler fallback, clock::ClockPtr clock);

// One call, seen from the server.
class ServerConn final : public net::Conn, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(net::Executor ex, clock::ClockPtr clock, xhttp::ResponseWriterPtr w,
             xhttp::BodyPtr body, net::NetAddrPtr local, net::NetAddrPtr remote);
  ~ServerConn() override;

  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Writes the header into the buffer's headroom when it has 16 bytes of it.
  Task<Status> WriteBuffer(buf::Buffer b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return local_; }
  net::NetAddrPtr RemoteAddr() const override { return remote_; }
  // Any deadline ends the whole stream when it passes.
  Status SetDeadline(net::TimePoint t) override;
  Status SetReadDeadline(net::TimePoint t) override { return SetDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kHeadroom; }

  // Completes once the stream is over for the HTTP side: closed, or its handler returned.
  Task<void> Ended();
  // The handler has returned.
  void HandlerDone() { end_.CountDown(); }
  // The response is finished: writes from now on fail.
  Task<void> Finish();

 private:
  Task<Result<size_t>> WriteMessage(std::span<const uint8_t> msg, size_t n);

  net::Executor ex_;
  clock::ClockPtr clock_;
  xhttp::ResponseWriterPtr w_;
  xhttp::BodyPtr body_;
  net::NetAddrPtr local_, remote_;
  async::Mutex write_mu_;
  bool finished_ = false;  // under write_mu_
  std::vector<uint8_t> out_;  // under write_mu_
  std::atomic<bool> closed_{false};
  async::Latch end_{1};
  MessageDecoder dec_;
  std::vector<uint8_t> in_;
  size_t in_off_ = 0;
  Error read_err_;
  std::mutex deadline_mu_;
  clock::TimerPtr deadline_;
};

// Serves one accepted connection of a listener with HTTP carriers: a connection that starts with
// the HTTP/2 client preface is served as HTTP/2 with h2 (cleartext or inside TLS alike); any other
// goes to http1 with the bytes read so far still unread, or, when http1 is null, to h2 as well
// (its HTTP/1.1 requests then get h2's answers).
Task<void> ServeHTTPCarriers(net::ConnPtr conn, xhttp::Handler h2,
                             std::function<Task<void>(net::ConnPtr)> http1);

}  // namespace orvane::transport::gun
