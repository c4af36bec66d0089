// The Hysteria 2 server inbound: one Hysteria 2 server per UDP address of its record, with the
// record's users, obfuscation, bandwidth, masquerade and QUIC windows; relayed streams go to the
// tunnel through the listener handler, relayed datagrams straight to the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/hysteria2/realm/realm.h"
#include "transport/hysteria2/server.h"

namespace orvane::listener::hysteria2 {

using adapter::inbound::Additions;

// Registration with a realm rendezvous service (`realm-opts`), read only when enable is set.
struct Hysteria2RealmConfig {
  bool enable = false;
  std::string server_url;
  std::string token;
  std::string realm_id;
  std::vector<std::string> stun_servers;
  std::string sni;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::vector<std::string> alpn;
  std::string proxy;
};

// The settings record of a hysteria2 listener.
struct Hysteria2Server {
  bool enable = false;
  std::string listen;  // UDP "host:port" addresses joined by ","
  std::map<std::string, std::string> users;  // user name -> password
  std::string obfs;
  std::string obfs_password;
  int64_t obfs_min_packet_size = 0;
  int64_t obfs_max_packet_size = 0;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  int64_t max_idle_time = 0;
  std::vector<std::string> alpn;
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  std::string masquerade;
  int64_t cwnd = 0;
  std::string bbr_profile;
  int64_t udp_mtu = 0;
  config::MuxOption mux_option;
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  Hysteria2RealmConfig realm_opts;

  std::string String() const;
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-HYSTERIA2".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const Hysteria2Server& cfg,
                                               constant::TunnelPtr tunnel, Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  Hysteria2Server config_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<transport::hysteria2::Server>> servers_;
  std::vector<std::shared_ptr<transport::hysteria2::realm::ServerAgent>> agents_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The QUIC settings a client of this listener gets (without TLS and clock): 2^60 concurrent
// streams of its own (the protocol's largest), the idle timeout of 30 s, a keep-alive PING after
// 10 s of silence, path MTU discovery, and the stream and connection windows of the record: each
// starts at its initial value (default 8 MiB and 20 MiB) and grows up to its maximum (the same
// defaults), never starting above it.
inline constexpr uint64_t kMaxIncomingStreams = uint64_t{1} << 60;
inline constexpr std::chrono::seconds kKeepAlive{10};
transport::quic::endpoint::ServerOptions QuicOptionsOf(const Hysteria2Server& given);

// The obfuscation and masquerade settings as New checks them, refused with the same reasons.
Status CheckServer(const Hysteria2Server& given);

}  // namespace orvane::listener::hysteria2
