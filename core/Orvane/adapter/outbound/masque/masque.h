// The masque outbound: the engine's connections through a MASQUE server, in one of three modes
// (the network key): CONNECT-IP over HTTP/3 (default) or over HTTP/2 ("h2"), where a user-space
// IP stack with the configured local addresses turns connections into IP packets that two pump
// tasks move through the tunnel, and the layer-4 mode ("h3-l4proxy"), where each TCP connection
// is one HTTP/3 CONNECT on a shared QUIC connection and UDP is not offered. The tunnel starts on
// the first dial and again on a dial after it ended; the stack lives as long as the outbound.
// Both ends prove themselves by EC keys (transport/masque/identity.h); name-cert-verify adds a
// check of the server's chain for that name on the engine's trust pool. With remote-dns-resolve
// and a `dns` list, destination names are resolved by a resolver of the outbound's own whose
// queries travel through this outbound (remotedns.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/remotedns/remotedns.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "component/ipstack/stack.h"
#include "component/tls/client/client.h"
#include "transport/masque/tunnel.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::adapter::outbound {

struct MasqueOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string private_key;
  std::string public_key;
  std::string ip;
  std::string ipv6;
  std::string uri;
  std::string sni;
  int64_t mtu = 0;
  bool udp = false;
  int64_t handshake_timeout = 0;  // seconds
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string network;
  std::string congestion_controller;
  int64_t cwnd = 0;
  std::string bbr_profile;
  IPStackOption ip_stack;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;
  static const structure::Fields& StructureFields();

  // The local prefixes from ip (IPv4 first) and ipv6.
  Result<std::vector<netip::Prefix>> Prefixes() const;
};

class Masque final : public ProtocolOutbound {
 public:
  enum class Mode { kH3, kH2, kL4 };
  Masque(BaseOption base, EnvironmentPtr env, MasqueOption opt);
  ~Masque() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Status Close() override;

  const MasqueOption& Option() const { return option_; }
  const component::ipstack::Options& StackOptions() const { return stack_options_; }
  bool Running() const { return running_.load(); }
  // Tunnels started so far (tests).
  int TunnelStarts() const { return starts_.load(); }
  const std::shared_ptr<const component::tls::client::Config>& TlsConfig() const { return tls_; }
  // The current tunnel's packet connection (null when down; tests).
  transport::masque::IpConnPtr Tunnel() const;
  // The IP stack (null before the first tunnel and after Close; tests).
  component::ipstack::StackPtr CurrentStack() const;
  // The outbound's own resolver; null unless remote-dns-resolve is set with a `dns` list.
  const dns::ResolverPtr& OwnResolver() const { return resolver_.dns; }

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption opt, EnvironmentPtr env);
  Task<Status> Run(const context::Context& ctx);
  Task<Status> StartLocked(const context::Context& ctx);
  Task<Result<transport::masque::L4Dialed>> DialQuic(const context::Context& ctx);
  Task<Result<net::ConnPtr>> DialTls(const context::Context& ctx);
  // A destination is dialled by its name when it has no address, or when the outbound has its
  // own resolver and the destination a name.
  bool ByName(const constant::Metadata& m) const;
  const dialer::ResolverPtr& NameResolver() const;
  Task<Result<netip::Addr>> Destination(const context::Context& ctx, const constant::Metadata& m);
  Task<void> Uplink(component::ipstack::StackPtr st, transport::masque::IpConnPtr ip, context::Context tctx,
                    context::CancelFunc cancel);
  Task<void> Downlink(component::ipstack::StackPtr st, transport::masque::IpConnPtr ip, context::Context tctx,
                      context::CancelFunc cancel);

  MasqueOption option_;
  Mode mode_ = Mode::kH3;
  std::string uri_;
  std::shared_ptr<const component::tls::client::Config> tls_;  // QUIC modes
  std::shared_ptr<component::ca::ClientConfig> h2_tls_;       // "h2": ALPN h2
  transport::quic::endpoint::ClientOptions quic_;
  transport::masque::H2Transport h2_;
  transport::masque::L4ClientPtr l4_;
  component::ipstack::Options stack_options_;
  RemoteResolver resolver_;

  context::Context run_ctx_;
  context::CancelFunc run_cancel_;
  async::Mutex run_lock_;
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0};
  mutable std::mutex mu_;  // guards the fields below
  component::ipstack::StackPtr stack_;
  transport::masque::IpConnPtr tunnel_;
  context::Context::Registration tunnel_hook_;
  bool closed_ = false;
};

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption opt, EnvironmentPtr env);

// Registers the type word "masque".
void RegisterMasque(Registry& r);

}  // namespace orvane::adapter::outbound
