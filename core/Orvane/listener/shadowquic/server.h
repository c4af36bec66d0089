// The ShadowQUIC server inbound: one ShadowQUIC server per UDP address of its record, with the
// record's JLS users; clients that prove none are passed on to the JLS upstream through the
// tunnel. Relayed streams go to the tunnel through the listener handler, relayed datagrams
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
#include "transport/shadowquic/server.h"

namespace orvane::listener::shadowquic {

using adapter::inbound::Additions;

struct ShadowQuicUser {
  std::string username;
  std::string password;
};

struct ShadowQuicJLSUpstream {
  std::string addr;  // "host:port" of the upstream QUIC server
  std::string sni;   // the JLS server name; empty: the host of addr when it is a name
  std::string proxy;
  uint64_t rate_limit = 0;  // bits per second; 0: none
};

// The settings record of a shadowquic listener.
struct ShadowQuicServer {
  bool enable = false;
  std::string listen;
  std::vector<ShadowQuicUser> users;
  ShadowQuicJLSUpstream jls_upstream;
  std::vector<std::string> alpn;
  std::vector<std::string> quic_versions;
  bool zero_rtt = false;
  std::string congestion_controller;
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  int64_t max_idle_time = 0;
  int64_t max_datagram_frame_size = 0;
  int64_t receive_window_conn = 0;
  int64_t receive_window = 0;
  bool disable_mtu_discovery = false;
  int64_t cwnd = 0;
  std::string bbr_profile;
  config::MuxOption mux_option;

  std::string String() const;
};

// The JLS server name when the record gives none: the host of addr, unless it is an IP address.
std::string JLSServerName(const std::string& addr);

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-SHADOWQUIC".
  static Result<std::shared_ptr<Listener>> New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                               const ShadowQuicServer& cfg, constant::TunnelPtr tunnel,
                                               Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  ShadowQuicServer config_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<transport::shadowquic::Server>> servers_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using ListenerPtr = std::shared_ptr<Listener>;

// The settings as the server would take them: no JLS upstream address or a QUIC version list
// that does not parse is refused with the reason.
Status CheckServer(const ShadowQuicServer& cfg);

}  // namespace orvane::listener::shadowquic
