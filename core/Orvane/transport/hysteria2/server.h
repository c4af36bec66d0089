// The Hysteria 2 server on one packet connection: QUIC connections whose HTTP/3 side answers the
// authentication request and, for everything else, the masquerade. Client streams that start with
// the TCP request type are taken from the HTTP/3 layer and relayed once the connection has
// authenticated; UDP messages in datagrams are relayed per session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/http3/conn.h"
#include "transport/hysteria2/protocol.h"
#include "transport/quic/endpoint/connection.h"

namespace orvane::transport::hysteria2 {

using net::Task;

// Where a relayed UDP message's reply goes: back over the client's connection in its session.
class UDPReplier {
 public:
  virtual ~UDPReplier() = default;
  // Sends b to the client as coming from `from`.
  virtual Status Reply(std::span<const uint8_t> b, const std::string& from) = 0;
  virtual net::Executor GetExecutor() const = 0;
};
using UDPReplierPtr = std::shared_ptr<UDPReplier>;

// Answers an HTTP/3 request that is not a valid authentication.
using MasqueradeHandler =
    std::function<Task<void>(http3::RequestStreamPtr stream, http3::Request request)>;

// The highest Brutal rate towards a client when the server sets no send rate of its own (10 Gbit/s):
// a client's announced receive rate is taken up to it, so that an absurd announcement cannot make
// the sender's window and pacing arithmetic overflow or the server send without any bound.
inline constexpr uint64_t kMaxUncappedBrutalBps = 1'250'000'000;

struct ServerConfig {
  std::function<quic::endpoint::ServerOptions()> quic_options;
  std::map<std::string, std::string> users;  // password -> user name
  uint64_t send_bps = 0;  // cap of the Brutal rate towards a client; 0: kMaxUncappedBrutalBps
  uint64_t recv_bps = 0;  // announced to clients; 0: unlimited
  bool ignore_client_bandwidth = false;
  bool udp = true;
  size_t udp_mtu = kDefaultUDPMTU;
  // Installs BBR on a connection that gets no fixed rate.
  std::function<void(quic::Connection&)> bbr;
  // A relayed stream to target ("host:port") for user.
  std::function<void(net::ConnPtr conn, std::string target, std::string user)> handle_tcp;
  // A relayed datagram of one session; session_key tells sessions apart.
  std::function<void(std::string target, Bytes payload, UDPReplierPtr reply, std::string session_key,
                     net::NetAddrPtr client, std::string user)>
      handle_udp;
  MasqueradeHandler masquerade;  // null: 404
  // The clock of the UDP sessions' idle ends (the engine's; required: the server and
  // ServeConnection refuse a configuration without it).
  clock::ClockPtr clock;
};

// A UDP session that has carried no datagram either way for this long ends: its replies are
// dropped, and a later datagram of its id starts a new session (with a new session key).
inline constexpr std::chrono::seconds kUDPIdleTimeout{300};

// The congestion decision for one authentication: whether the client is refused, the rate this
// side sends with (0: BBR), and the Hysteria-CC-RX answer.
struct Bandwidth {
  bool refused = false;
  uint64_t brutal_bps = 0;
  std::string answer;
};
Bandwidth DecideBandwidth(const ServerConfig& cfg, const std::string& client_rx);

// Serves one accepted connection (Serve does this for each): the HTTP/3 authentication, then the
// relayed streams and datagrams, on the connection's executor. Exposed for the fuzz target.
void ServeConnection(std::shared_ptr<const ServerConfig> cfg, quic::ConnectionPtr conn);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Throws std::invalid_argument("hysteria2 server: no clock given") for a cfg without a clock.
  Server(std::shared_ptr<const ServerConfig> cfg, net::PacketConnPtr pc);
  // Accepts connections until Close.
  Task<Status> Serve();
  void Close();

 private:
  std::shared_ptr<const ServerConfig> cfg_;
  net::PacketConnPtr pc_;
  std::mutex mu_;
  std::shared_ptr<quic::endpoint::Listener> listener_;
  bool closed_ = false;
};

}  // namespace orvane::transport::hysteria2
