// TUIC towards the rest of the engine. PoolClient: the clients of one outbound (one list for TCP
// relays, one for UDP associations), each request handed to the least loaded one, a full one
// replaced, idle ones swept after 30 minutes. Server: accepts QUIC connections and hands every
// stream, unidirectional stream and datagram to the v4 or v5 handler by its first byte, and ends
// connections that do not authenticate in time.
#pragma once

#include <list>

#include "transport/quic/endpoint/connection.h"
#include "transport/tuic/types/client_base.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v4/server.h"
#include "transport/tuic/v5/client.h"
#include "transport/tuic/v5/server.h"

namespace orvane::transport::tuic {

inline constexpr size_t kV4PacketOverhead = 27;
inline constexpr size_t kV5PacketOverhead = 29;
inline constexpr size_t kV5MaxFragmentSize = 1168;

struct PoolClientOptions {
  std::optional<v4::ClientOption> v4;  // exactly one of the two
  std::optional<v5::ClientOption> v5;
  DialFunc dial;
  clock::ClockPtr clock;
  clock::Duration idle = std::chrono::minutes(30);
};

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  explicit PoolClient(PoolClientOptions o);
  ~PoolClient();

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m);
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const constant::Metadata& m);
  // Closes every client (each ends once its open relays are released).
  void Close();
  // The clients of one list, newest first (for tests and statistics).
  std::vector<std::shared_ptr<ClientHandle>> Clients(bool udp) const;

 private:
  struct List {
    mutable std::mutex mu;
    std::list<std::shared_ptr<ClientHandle>> clients;
  };
  std::shared_ptr<ClientHandle> GetClient(List& l, bool udp);
  std::shared_ptr<ClientHandle> NewClientLocked(List& l, bool udp);

  PoolClientOptions o_;
  List tcp_, udp_;
};

struct ServerOption {
  HandleTcpFn handle_tcp;
  HandleUdpFn handle_udp;
  std::vector<std::array<uint8_t, 32>> tokens;              // v4; non-empty enables v4
  std::map<std::array<uint8_t, 16>, std::string> users;     // v5; non-empty enables v5
  std::string congestion_controller;
  int cwnd = 0;
  std::string bbr_profile;
  clock::Duration authentication_timeout = std::chrono::seconds(3);
  size_t max_udp_relay_packet_size = 1252;
  clock::ClockPtr clock;
  // Real QUIC: the options of each accepted connection (its TLS, parameters and clock).
  std::function<quic::endpoint::ServerOptions()> quic_options;
};

// Where accepted connections come from: a QUIC listener, or in tests a fake.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  virtual Task<Result<quic::ConnectionPtr>> Accept() = 0;
  virtual Status Close() = 0;
};
using AcceptorPtr = std::shared_ptr<Acceptor>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<const ServerOption> o, AcceptorPtr acceptor);
  // Accepts until the acceptor fails; that error.
  Task<Status> Serve();
  void Close();
  // Handles one accepted connection (Serve calls it for each).
  void Handle(quic::ConnectionPtr conn);

 private:
  Task<void> UniLoop(quic::ConnectionPtr conn, ServerHandlerPtr h4, ServerHandlerPtr h5);
  Task<void> BidiLoop(quic::ConnectionPtr conn, ServerHandlerPtr h4, ServerHandlerPtr h5);
  Task<void> DatagramLoop(quic::ConnectionPtr conn, ServerHandlerPtr h4, ServerHandlerPtr h5);

  std::shared_ptr<const ServerOption> o_;
  std::shared_ptr<const v4::ServerOption> v4_;
  std::shared_ptr<const v5::ServerOption> v5_;
  AcceptorPtr acceptor_;
};

// A server on a bound UDP socket with our QUIC listener.
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const ServerOption> o,
                                          net::PacketConnPtr pc);

}  // namespace orvane::transport::tuic
