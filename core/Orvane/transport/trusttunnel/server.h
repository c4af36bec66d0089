// The TrustTunnel server: serves HTTP/1.1 and HTTP/2 (by the client's preface, whatever ALPN
// said) on each connection it is given, and answers every request:
//
//   no or wrong "Proxy-Authorization" Basic credentials  407
//   a method other than CONNECT                          405
//   "_icmp"                                              501 (no echo handler in this system)
//   "_check"                                             200 and nothing more
//   "_udp2"                                              200, then a UDP association
//   any other authority "host:port"                      200, then a TCP stream to it
//
// The association's destination is that of its first record, which is read before the handler
// is called; a first record that does not read ends the channel. The handlers run for the life
// of their channel; a stream is marked finished for writers as soon as its handler returned.
// Passwords are compared in constant time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/socks5/socks5.h"
#include "transport/trusttunnel/conn.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::trusttunnel {

struct ServerHandler {
  // The user the request authenticated as, the channel, the client's address, the destination.
  std::function<Task<void>(std::string user, net::ConnPtr conn, net::NetAddrPtr source,
                           socks5::Addr destination)>
      new_connection;
  std::function<Task<void>(std::string user, net::PacketConnPtr pc, net::NetAddrPtr source,
                           socks5::Addr destination)>
      new_packet_connection;
  // A refused request or a failed association (for the log).
  std::function<void(const std::string& text)> error;
};

// An authority read as a socket address: "host:port" with IPv4, bracketed IPv6 or a domain name;
// a text without a port is all host with port 0, a port that is not a number reads as 0; an
// IPv4-mapped address becomes plain IPv4.
socks5::Addr ParseAuthority(std::string_view authority);

// The user of a "Proxy-Authorization" value ("Basic " in any letter case, standard Base64 of
// "user:password"), when it matches users.
std::optional<std::string> VerifyBasic(std::string_view value,
                                       const std::map<std::string, std::string>& users);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(context::Context ctx, clock::ClockPtr clock, std::map<std::string, std::string> users,
          ServerHandler handler);
  // Serves one accepted (already secured) connection until it ends.
  Task<void> ServeConn(net::ConnPtr conn);
  // One request (exposed for tests).
  Task<void> ServeHTTP(xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr r,
                       net::NetAddrPtr local, net::NetAddrPtr remote);
  // Replaces the whole user table.
  void UpdateUsers(std::map<std::string, std::string> users);

 private:
  std::shared_ptr<const std::map<std::string, std::string>> Users() const;

  context::Context ctx_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::map<std::string, std::string>> users_;
  ServerHandler handler_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace orvane::transport::trusttunnel
