// The HTTP transport of the mekya client: HTTP/2 or HTTP/1.1, whichever the server's TLS handshake
// selects. Connections come from the owner's dial function (TCP to the server and its TLS layer).
// The round tripper remembers per server address which protocol the server chose; a connection
// dialled by the transport of the other protocol is parked for 60 s so that the right transport
// takes it, and the request is tried again (at most 5 times).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/httputils/httputils.h"
#include "common/net/conn.h"
#include "transport/xhttp/message.h"

namespace orvane::transport::mekya {

using net::Task;

// Opens a new connection to the server (TLS done or left to the first write).
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const context::Context&)>;

// "mekya: incorrect ALPN negotiated, try again": the connection suits the other transport.
const Error& ErrRetryALPN();
// "mekya: unsupported url scheme %q".
Error UnsupportedScheme(const std::string& scheme);

// host ":" port of an https URL (443 when it names none); an IPv6 host in brackets.
std::string RoundTripAddr(const xhttp::URL& u);

// How long a parked connection waits for the other transport.
inline constexpr clock::Duration kParkTime = std::chrono::seconds(60);
// Attempts of one request before "mekya: incorrect ALPN negotiated".
inline constexpr int kALPNAttempts = 5;

class AlpnRoundTripper final : public xhttp::RoundTripper,
                               public httputils::Closer,
                               public std::enable_shared_from_this<AlpnRoundTripper> {
 public:
  static std::shared_ptr<AlpnRoundTripper> New(DialFunc dial, int64_t h2_pool_size,
                                               clock::ClockPtr clock);
  ~AlpnRoundTripper() override;

  Task<Result<xhttp::Response>> RoundTrip(xhttp::Request req) override;
  // Refuses new connections, closes the parked ones and both transports.
  Status Close() override;

  // For tests: whether the server at key chose HTTP/1.1, how many connections are parked, and
  // the number of HTTP/2 transports.
  bool ShouldConnectWithH1(const std::string& key) const;
  size_t NumParked() const;
  size_t H2PoolSize() const { return h2_.size(); }

 private:
  struct Pending;
  AlpnRoundTripper(DialFunc dial, clock::ClockPtr clock) : dial_(std::move(dial)), clock_(clock) {}
  Task<Result<net::ConnPtr>> DialOrGet(const context::Context& ctx, bool expect_h2);
  void ParkLocked(const std::string& key, bool h2, net::ConnPtr c);
  xhttp::RoundTripperPtr NextH2();

  DialFunc dial_;
  clock::ClockPtr clock_;
  async::Mutex dial_mu_;  // held for the whole of a dial
  mutable std::mutex mu_;  // guards the maps below
  std::map<std::string, bool> connect_with_h1_;
  std::map<std::pair<std::string, bool>, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  xhttp::RoundTripperPtr h1_;
  std::vector<xhttp::RoundTripperPtr> h2_;
  size_t next_ = 0;
};

}  // namespace orvane::transport::mekya
