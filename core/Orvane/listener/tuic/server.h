// The TUIC server: QUIC on every UDP address of its record, version 4 clients authenticating with
// the record's tokens and version 5 clients with its users, side by side on one socket. Every
// relayed stream goes to the tunnel through the server-handler bridge, every relayed datagram
// straight to the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/tuic/pool.h"

namespace orvane::listener::tuic {

using adapter::inbound::Additions;

// The largest QUIC datagram frame the server offers; relayed packets are cut to fit it.
inline constexpr int64_t kMaxDatagramFrameSize = 1400;

// The TUIC server's settings for a record (defaults filled in), without the callbacks and the
// QUIC side. Fails on a user key that is not a UUID and on negative sizes or times.
Result<transport::tuic::ServerOption> BuildServerOption(config::TuicServer* cfg);

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-TUIC".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const config::TuicServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  // The record with the defaults and the clamped relay size filled in.
  std::string Config() const override { return config_.String(); }
  // The record the server was started from, as given.
  const config::TuicServer& Given() const { return given_; }

 private:
  Listener() = default;
  config::TuicServer given_, config_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<transport::tuic::Server>> servers_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace orvane::listener::tuic
