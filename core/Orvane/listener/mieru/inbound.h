// The mieru server as the configuration names it: the `mieru` type of `listeners`. Sessions run
// over TCP (one session per connection) or UDP (one socket per address, many sessions) on every
// address of the entry; the open-session request is a stream (CONNECT) or a UDP association
// handed to the tunnel through the server bridge; BIND and other commands are refused.
// A connection whose first segment no user's key opens is closed without an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/inbound/server_options.h"
#include "listener/stream/stream.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/session_udp.h"

namespace orvane::listener::mieru {

using adapter::inbound::Additions;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

struct MieruOption {
  inbound::BaseOption base;
  std::string transport;
  std::map<std::string, std::string> users;
  std::string traffic_pattern;
  bool user_hint_is_mandatory = false;
  static const structure::Fields& StructureFields();
};

// The server record built from the option.
struct MieruServer {
  std::string listen;
  std::string transport;
  std::map<std::string, std::string> users;
  bool user_hint_is_mandatory = false;
  std::string String() const;
};

std::string OptionToString(const MieruOption& o);
Status ValidateMieruOption(const MieruOption& o);
Result<MieruServer> BuildMieruServerConfig(const MieruOption& o, std::string listen);

class Listener final : public constant::MultiAddrListener {
 public:
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const MieruServer& cfg, constant::TunnelPtr tunnel,
                                               Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  MieruServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<transport::mieru::UDPServer>> udp_servers_;
  std::atomic<bool> closed_{false};
};

// Serves one accepted connection to its end.
net::Task<void> HandleConn(net::ConnPtr conn,
                           std::shared_ptr<const transport::mieru::ServerOptions> opts,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout);

}  // namespace orvane::listener::mieru

namespace orvane::listener {

// Registers "mieru".
void RegisterMieru(inbound::InboundTypes& types);

}  // namespace orvane::listener
