// The ShadowQUIC client: every TCP connection and UDP packet connection of one outbound over a
// single QUIC connection, dialled on first use and again after it ended. A TCP connection is a
// stream that starts with its request (no reply is awaited); a UDP packet connection is an
// association on a stream of its own. With a send or receive rate set, the client negotiates
// Brutal with the server beside the first streams.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "constant/metadata.h"
#include "transport/shadowquic/association.h"
#include "transport/shadowquic/conn_state.h"

namespace orvane::transport::shadowquic {

// Makes a new QUIC connection to the server.
using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(const context::Context&)>;

struct ClientOption {
  DialFunc dial;
  bool udp_over_stream = false;      // associations use unidirectional streams, not datagrams
  std::string congestion_controller;  // installed on every new connection
  uint64_t send_bps = 0;              // upload rate for the Brutal negotiation; 0: not set
  uint64_t receive_bps = 0;           // download rate announced to the server; 0: not set
  int cwnd = 0;                       // initial window of the BBR senders; 0: 32
  std::string bbr_profile;
  clock::ClockPtr clock;              // deadlines of associations and the negotiation's time-out
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOption option) : option_(std::move(option)) {}

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m);
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx, const constant::Metadata& m);
  // Closes the connection with code 0 and "client closed"; later calls fail with the
  // closed-connection error and never dial.
  Task<Status> Close();
  // The same from any thread without waiting for a dial in progress (that dial's connection is
  // closed when it completes).
  Status CloseNow();
  bool BrutalEnabled() const { return option_.send_bps != 0 || option_.receive_bps != 0; }

 private:
  Task<Result<ConnStatePtr>> GetConn(const context::Context& ctx);
  Task<void> NegotiateBrutal(ConnStatePtr st);

  ClientOption option_;
  async::Mutex mu_;
  std::mutex state_mu_;
  ConnStatePtr conn_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace orvane::transport::shadowquic
