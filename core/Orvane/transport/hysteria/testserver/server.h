// A Hysteria (version 1) server for tests and benchmarks, not part of the engine's inbounds: it
// answers the hello (refusing wrong authentication with a message), relays every TCP request to
// its target by a direct dial (or refuses the targets it is told to), and relays UDP sessions
// through a local socket each. Once a client is accepted the server sends with Brutal at the
// smaller of the client's receive rate and its own cap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/hysteria/core/protocol.h"
#include "transport/quic/endpoint/connection.h"

namespace orvane::transport::hysteria::testserver {

struct Config {
  std::function<quic::endpoint::ServerOptions()> quic_options;
  std::string auth;             // what a client must send
  uint64_t send_bps = 0;        // cap of the rate towards a client; 0: the client's receive rate
  uint64_t recv_bps = 0;        // the rate announced for the client's sending; 0: its send rate
  std::set<std::string> refused_hosts;  // TCP targets answered with "blocked"
  // When set, an accepted TCP request's stream is handed here instead of being relayed to its
  // target by a dial.
  std::function<void(net::ConnPtr stream, std::string host, uint16_t port)> handle_tcp;
  clock::ClockPtr clock;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<const Config> cfg, net::PacketConnPtr pc)
      : cfg_(std::move(cfg)), pc_(std::move(pc)) {}
  // Accepts connections until Close.
  net::Task<Status> Serve();
  void Close();
  // Drops every live connection (the next client request has to connect again).
  void DropConnections();

  uint64_t Connections() const { return connections_.load(); }
  // The last hello a client sent.
  std::optional<ClientHello> LastHello() const;
  // How the last connection whose hello was answered ended (once it has).
  std::optional<quic::CloseReason> LastClose() const;

  struct Conn;

 private:
  friend struct Conn;
  std::shared_ptr<const Config> cfg_;
  net::PacketConnPtr pc_;
  mutable std::mutex mu_;
  std::shared_ptr<quic::endpoint::Listener> listener_;
  std::vector<std::weak_ptr<quic::Connection>> live_;
  std::optional<ClientHello> last_hello_;
  std::optional<quic::CloseReason> last_close_;
  bool closed_ = false;
  std::atomic<uint64_t> connections_{0}, tcp_in_{0};
};

}  // namespace orvane::transport::hysteria::testserver
