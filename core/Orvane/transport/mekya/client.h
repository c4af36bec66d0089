// The mekya client. Each Dial opens a polling session: a datagram link whose outgoing datagrams
// travel as bundles in the bodies of POST requests to one URL and whose incoming datagrams arrive
// in the response bodies; the requests of a session carry its random identifier in
// "X-Session-ID". An mKCP connection runs over the session and is what Dial returns.
//
// An idle session posts an empty body every PollingIntervalInitial ms; a busy one sends a request
// at most MaxWriteDelay ms after its first datagram, or as soon as the next datagram would take
// the body over MaxRequestSize. Requests do not wait for each other's answers, up to
// kMaxOutstandingRequests in flight; a lost request only loses datagrams, which mKCP resends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/mekya/config.h"
#include "transport/mekya/roundtripper.h"

namespace orvane::transport::mekya {

// The URL as requests use it: https when it names no scheme ("//host/path"); "mekya: empty url",
// "mekya: unsupported url scheme %q", "mekya: empty url host".
Result<std::string> NormalizeURL(const std::string& text);

class ClientSession;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // rt: the transport to send through; null builds the ALPN-aware one over dial.
  static Result<std::shared_ptr<Client>> New(const context::Context& ctx, DialFunc dial,
                                             Config cfg, clock::ClockPtr clock,
                                             xhttp::RoundTripperPtr rt = nullptr);
  ~Client();

  // A new session with mKCP over it. Fails with the client's cancellation once it is closed.
  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx);
  // Ends every session and closes the transport. Always succeeds.
  Status Close();

  const std::string& URL() const { return url_; }
  const xhttp::RoundTripperPtr& Transport() const { return rt_; }

 private:
  Client() = default;
  context::Context ctx_;
  context::CancelFunc cancel_;
  Config cfg_;
  clock::ClockPtr clock_;
  std::string url_;
  xhttp::URL parsed_;
  xhttp::RoundTripperPtr rt_;
  std::atomic<bool> closed_{false};
};
using ClientPtr = std::shared_ptr<Client>;

// One polling session, as the datagram link under mKCP: each read gives one datagram received in
// a response, each write queues one for a request. Reads and writes end with the session.
class ClientSession final : public net::PacketConn,
                            public std::enable_shared_from_this<ClientSession> {
 public:
  static constexpr size_t kQueue = 256;
  static Result<std::shared_ptr<ClientSession>> New(net::Executor ex, const context::Context& parent,
                                                    xhttp::RoundTripperPtr rt, xhttp::URL url,
                                                    const Config& cfg, clock::ClockPtr clock);
  ~ClientSession() override;
  // Starts the polling task.
  void Start();

  const std::string& SessionID() const { return id_text_; }
  bool Done() const { return ctx_.IsDone(); }
  const context::Context& Context() const { return ctx_; }

  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override;
  // The addresses of the HTTP connection last used (LocalAddr: 0.0.0.0:0 until then).
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const;
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

 private:
  ClientSession() = default;
  Task<void> KeepRunning();
  Task<void> RunOnce();
  bool Add(std::string& body, std::vector<uint8_t>& d);
  Task<void> RoundTrip(std::string body);
  std::pair<context::Context, context::CancelFunc> WithDeadlineOf(bool read) const;
  Error OpError(const Error& e) const;

  net::Executor ex_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  xhttp::RoundTripperPtr rt_;
  xhttp::URL url_;
  clock::ClockPtr clock_;
  std::string id_text_;
  int64_t poll_ms_ = 0, max_request_ = 0, max_delay_ms_ = 0;
  std::shared_ptr<async::Channel<std::vector<uint8_t>>> writer_, reader_;
  // One token per request in flight.
  std::shared_ptr<async::Channel<bool>> outstanding_;
  std::optional<std::vector<uint8_t>> next_write_;
  mutable std::mutex mu_;  // guards the deadlines and the addresses
  net::TimePoint read_deadline_{}, write_deadline_{};
  net::NetAddrPtr local_, remote_;
  net::NetAddrPtr server_, unset_;
};
using ClientSessionPtr = std::shared_ptr<ClientSession>;

}  // namespace orvane::transport::mekya
