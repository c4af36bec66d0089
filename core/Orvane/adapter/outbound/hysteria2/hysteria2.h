// The hysteria2 outbound: TCP relays and UDP sessions to one Hysteria 2 server over QUIC, with
// optional Salamander obfuscation and port hopping, Brutal at the configured upload rate or BBR.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/options.h"
#include "component/tls/client/client.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/realm/realm.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::adapter::outbound {

// `realm-opts`: reach the server through a realm rendezvous (STUN, connect, hole punching)
// instead of dialling its address.
struct Hysteria2RealmOption {
  bool enable = false;
  std::string server_url;
  std::string token;
  std::string realm_id;
  std::vector<std::string> stun_servers;
  std::string sni;
  stack::TLSOptions tls;  // skip-cert-verify, name-cert-verify, fingerprint, client certificate
  std::vector<std::string> alpn;
  static const structure::Fields& StructureFields();
};

struct Hysteria2Option {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string ports;
  std::string hop_interval;
  std::string up;
  std::string down;
  std::string password;
  std::string obfs;
  std::string obfs_password;
  int64_t obfs_min_packet_size = 0;
  int64_t obfs_max_packet_size = 0;
  std::string sni;
  ECHOptions ech_opts;
  stack::TLSOptions tls;  // skip-cert-verify, name-cert-verify, fingerprint, client certificate
  std::vector<std::string> alpn;
  int64_t cwnd = 0;
  std::string bbr_profile;
  int64_t udp_mtu = 0;
  int64_t handshake_timeout = 0;
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  Hysteria2RealmOption realm_opts;
  static const structure::Fields& StructureFields();
};

class Hysteria2 final : public ProtocolOutbound {
 public:
  Hysteria2(BaseOption base, EnvironmentPtr env, Hysteria2Option opt)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)) {}
  ~Hysteria2() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  // Ends the outbound: the connection is dropped ("proxy removed") and later dials fail.
  Status Close() override;

  const Hysteria2Option& Option() const { return option_; }
  const std::vector<uint16_t>& Ports() const { return ports_; }
  const transport::quic::endpoint::ClientOptions& Quic() const { return quic_; }
  std::chrono::seconds HopMin() const { return hop_min_; }
  std::chrono::seconds HopMax() const { return hop_max_; }
  uint64_t SendBps() const { return send_bps_; }
  uint64_t RecvBps() const { return recv_bps_; }
  const std::shared_ptr<const component::tls::client::Config>& TlsConfig() const { return tls_; }
  const std::shared_ptr<transport::hysteria2::Client>& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option opt, EnvironmentPtr env);
  Task<Result<transport::hysteria2::Dialed>> DialQuic(const context::Context& ctx);
  // The realm's way: a socket, the rendezvous on it, then QUIC to the address that answered.
  Task<Result<transport::hysteria2::Dialed>> DialRealm(
      const context::Context& ctx, std::shared_ptr<component::tls::client::Config> tls);

  Hysteria2Option option_;
  transport::quic::endpoint::ClientOptions quic_;
  std::shared_ptr<const component::tls::client::Config> tls_;
  std::shared_ptr<const ECHConfig> ech_;
  std::optional<transport::hysteria2::Salamander> salamander_;
  std::vector<uint16_t> ports_;
  std::chrono::seconds hop_min_{0}, hop_max_{0};
  uint64_t send_bps_ = 0, recv_bps_ = 0;
  std::shared_ptr<transport::hysteria2::Client> client_;
  std::optional<transport::hysteria2::realm::Settings> realm_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option opt, EnvironmentPtr env);

// Registers the type word "hysteria2".
void RegisterHysteria2(Registry& r);

}  // namespace orvane::adapter::outbound
