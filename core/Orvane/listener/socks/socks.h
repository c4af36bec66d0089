// The SOCKS listeners: a TCP listener that serves SOCKS4, SOCKS4a and SOCKS5 on one address, and
// a UDP listener for SOCKS5 datagrams, normally on the same address.
//
// A UDP listener given an association table relays only for clients that hold an open UDP
// associate on a TCP listener sharing that table: datagrams from any other sender are dropped, so
// the port is no open relay for whoever can reach it.
#pragma once

#include <map>
#include <mutex>

#include "common/net/wrap/conns.h"
#include "listener/stream/stream.h"
#include "common/netip/socks_addr.h"

namespace orvane::listener::socks {

using adapter::inbound::Additions;
using net::Task;

// The clients with a live UDP associate: by client IP, and by IP and port when the request named
// the port it will send from.
class Associations : public std::enable_shared_from_this<Associations> {
 public:
  // Registers an association; the returned handle removes it when destroyed.
  std::shared_ptr<void> Add(const netip::Addr& ip, uint16_t port);
  bool Allowed(const netip::AddrPort& sender) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<netip::Addr, uint16_t>, int> live_;  // port 0: any port of that IP
};
using AssociationsPtr = std::shared_ptr<Associations>;

inline constexpr const char* kDefaultInName = "DEFAULT-SOCKS";

Result<stream::ListenerPtr> New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                Additions additions = {}, AssociationsPtr assoc = nullptr);

// The connection beneath a buffered one when nothing is left in its buffer, else conn itself.
net::ConnPtr Unbuffered(const std::shared_ptr<net::wrap::BufferedConn>& conn);

// Serve one connection whose first byte is 4 or 5 (the mixed listener calls them too).
Task<void> HandleSocks4(std::shared_ptr<net::wrap::BufferedConn> conn, constant::TunnelPtr tunnel,
                        auth::AuthStorePtr store, const Additions& additions);
Task<void> HandleSocks5(std::shared_ptr<net::wrap::BufferedConn> conn, constant::TunnelPtr tunnel,
                        auth::AuthStorePtr store, const Additions& additions,
                        AssociationsPtr assoc);

class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  static Result<std::shared_ptr<UDPListener>> New(const Env& env,
                                                  const adapter::inbound::ListenConfig& lc,
                                                  const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                  Additions additions = {},
                                                  AssociationsPtr assoc = nullptr);
  ~UDPListener();
  const std::string& RawAddress() const { return addr_; }
  std::string Address() const;
  Status Close();

 private:
  UDPListener() = default;
  Task<void> ReadLoop();

  net::PacketConnPtr pc_;
  std::string addr_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  AssociationsPtr assoc_;
  std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

}  // namespace orvane::listener::socks
