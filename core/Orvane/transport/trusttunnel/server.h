// The TrustTunnel server: serves HTTP/1.1 and HTTP/2 (by the client's preface, whatever ALPN
// said) on each connection it is given, and answers every request:
//
//   no or wrong "Proxy-Authorization" Basic credentials  407
//   a method other than CONNECT                          405
//   "_icmp"                                              501 without an echo handler (the
//                                                        listener installs none); with one,
//                                                        200, then an echo channel
//   "_check"                                             200 and nothing more
//   "_udp2"                                              200, then a UDP association
//   any other authority "host:port"                      200, then a TCP stream to it
//
// The association's destination is that of its first record, which is read before the handler
// is called; a first record that does not read ends the channel. The handlers run for the life
// of their channel; a stream is marked finished for writers as soon as its handler returned.
// Passwords are compared in constant time.
//
// Connections come as secured streams (HTTP/1.1 and HTTP/2) or as QUIC connections (HTTP/3). A
// connection without a request in progress for the idle time (30 s) is closed. Shutdown closes
// the idle connections at once, waits up to 5 s for the requests in progress to end, then closes
// everything and reports whether the wait ran out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/quic/api/quic.h"
#include "common/netip/socks_addr.h"
#include "transport/trusttunnel/conn.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::trusttunnel {

struct ServerHandler {
  // The user the request authenticated as, the channel, the client's address, the destination.
  std::function<Task<void>(std::string user, net::ConnPtr conn, net::NetAddrPtr source,
                           netip::SocksAddr destination)>
      new_connection;
  std::function<Task<void>(std::string user, net::PacketConnPtr pc, net::NetAddrPtr source,
                           netip::SocksAddr destination)>
      new_packet_connection;
  // ICMP echo channels; when empty, "_icmp" requests are answered 501.
  std::function<Task<void>(std::string user, IcmpConnPtr conn)> new_icmp_connection;
  // A refused request or a failed association (for the log).
  std::function<void(const std::string& text)> error;
  // "[user] request from <client>" and "[user] request to <authority>" (the debug log).
  std::function<void(const std::string& text)> debug;
};

// An authority read as a socket address: "host:port" with IPv4, bracketed IPv6 or a domain name;
// a text without a port is all host with port 0, a port that is not a number reads as 0; an
// IPv4-mapped address becomes plain IPv4.
netip::SocksAddr ParseAuthority(std::string_view authority);

// The user of a "Proxy-Authorization" value ("Basic " in any letter case, standard Base64 of
// "user:password"), when it matches users.
inline constexpr std::chrono::seconds kServerIdleTimeout{30};
inline constexpr std::chrono::seconds kShutdownLimit{5};

std::optional<std::string> VerifyBasic(std::string_view value,
                                       const std::map<std::string, std::string>& users);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(context::Context ctx, clock::ClockPtr clock, std::map<std::string, std::string> users,
          ServerHandler handler);
  // Serves one accepted (already secured) connection until it ends.
  Task<void> ServeConn(net::ConnPtr conn);
  // Serves HTTP/3 on one accepted QUIC connection until it ends.
  Task<void> ServeQUIC(quic::ConnectionPtr conn);
  // Stops serving: idle connections close now, the others when their requests end or after
  // kShutdownLimit, whichever is first ("context deadline exceeded" then). Connections that come
  // later are closed at once.
  Task<Status> Shutdown();
  // Connections being served, and requests in progress on them.
  size_t Connections() const;
  int64_t ActiveRequests() const;
  // One request (exposed for tests).
  Task<void> ServeHTTP(xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr r,
                       net::NetAddrPtr local, net::NetAddrPtr remote);

 private:
  struct Tracked {
    int64_t active = 0;
    clock::TimePoint idle_since{};
    bool closed = false;
    std::function<void()> close;
    clock::TimerPtr timer;  // the idle close, on the connection's executor
  };
  using TrackedPtr = std::shared_ptr<Tracked>;
  std::shared_ptr<const std::map<std::string, std::string>> Users() const;
  // Registers a connection (closed at once, and null returned, while shutting down).
  TrackedPtr Track(std::function<void()> close, const net::Executor& ex);
  void Untrack(const TrackedPtr& t);
  void Begin(const TrackedPtr& t);
  void End(const TrackedPtr& t);
  xhttp::Handler Wrap(TrackedPtr t, net::NetAddrPtr local, net::NetAddrPtr remote);
  static void ArmIdle(std::weak_ptr<Service> weak, TrackedPtr t, clock::TimePoint at);

  context::Context ctx_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::map<std::string, std::string>> users_;
  ServerHandler handler_;
  std::vector<TrackedPtr> conns_;
  int64_t active_ = 0;
  bool shutting_ = false;
  std::shared_ptr<async::Latch> drained_;  // released by the end of the last request
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace orvane::transport::trusttunnel
