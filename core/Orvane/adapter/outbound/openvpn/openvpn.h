// The openvpn outbound: the engine's connections carried inside an OpenVPN 2.x VPN. One tunnel
// at a time: a packet connection to the server (UDP or TCP), an OpenVPN client session and a
// user-space IP stack whose local addresses are the ones the server pushes. The first dial starts
// it (dials that arrive meanwhile wait for that one start), and the next dial after it ended
// starts a new one. Four tasks move packets: stack to VPN, VPN to stack, the keep-alive ping and
// the ping-restart watchdog; the first that ends stops the tunnel.
//
// The tunnel runs on the executor of the dial that started it; connections opened in its stack
// are usable from any executor.
//
// With remote-dns-resolve and a `dns` list, destination names are resolved by a resolver of the
// outbound's own whose queries travel through this outbound (remotedns.h). It is made at the
// first tunnel start (AAAA answers used when the server pushed an IPv6 address) and serves every
// later tunnel. The DNS servers the server pushes are logged, not used.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/remotedns/remotedns.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "common/async/async.h"
#include "component/ipstack/stack.h"
#include "transport/openvpn/client.h"

namespace orvane::adapter::outbound {

struct OpenVPNOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string proto;
  std::string dev;
  std::string cipher;
  std::vector<std::string> data_ciphers;
  std::string data_ciphers_fallback;
  std::string auth;
  std::string comp_lzo;
  std::string ca, cert, key;
  std::string tls_auth, key_direction, tls_crypt, tls_crypt_v2;
  std::string username, password;
  std::map<std::string, std::string> peer_info;
  std::string verify_x509_name;
  int64_t ping = 0;
  int64_t ping_restart = 0;
  std::optional<int64_t> tran_window;
  int64_t handshake_timeout = 0;
  int64_t mtu = 0;
  bool udp = false;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;
  IPStackOption ip_stack;  // normalised and validated at construction
  static const structure::Fields& StructureFields();
};

class OpenVPN final : public ProtocolOutbound {
 public:
  OpenVPN(BaseOption base, EnvironmentPtr env, OpenVPNOption opt,
          transport::openvpn::ClientConfig cfg)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        config_(std::move(cfg)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Status Close() override;

  const transport::openvpn::ClientConfig& Config() const { return config_; }
  const OpenVPNOption& Option() const { return option_; }
  // How many tunnels were started (handshakes made), for tests and logs.
  int Starts() const;
  // The parsed `dns` servers (empty unless remote-dns-resolve is set), and the own resolver made
  // from them at the first tunnel start (null before, and without them).
  const std::vector<dns::NameServer>& RemoteServers() const { return dns_; }
  dns::ResolverPtr OwnResolver() const;

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption opt, EnvironmentPtr env);
  struct Tunnel {
    transport::openvpn::ClientPtr client;
    component::ipstack::StackPtr stack;
    bool ipv6 = false;  // the server pushed an IPv6 address
  };
  struct Attempt {
    std::shared_ptr<Tunnel> tunnel;
    Error err;
  };
  using Pending = async::SharedResult<Attempt>;

  // The running tunnel, started when there is none.
  Task<Result<std::shared_ptr<Tunnel>>> Run(const context::Context& ctx);
  Task<void> Start(std::shared_ptr<Pending> pending);
  Task<Result<std::shared_ptr<Tunnel>>> StartHere(const context::Context& ctx);
  // The tunnel over a client whose handshake gave `push`.
  Result<std::shared_ptr<Tunnel>> MakeTunnel(const transport::openvpn::ClientPtr& client,
                                             const transport::openvpn::PushReply& push);
  void StartLoops(const std::shared_ptr<Tunnel>& t);
  void Stop(const std::shared_ptr<Tunnel>& t);
  // The own resolver as the dialer sees it; null until it is made.
  dialer::ResolverPtr OwnDialResolver() const;
  Task<Status> ResolveFor(const context::Context& ctx, constant::Metadata& m);

  OpenVPNOption option_;
  transport::openvpn::ClientConfig config_;
  std::vector<dns::NameServer> dns_;
  mutable std::mutex mu_;  // the fields below; never held across a suspension
  RemoteResolver resolver_;
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<Pending> pending_;
  bool closed_ = false;
  int starts_ = 0;
};

// How long a start may take when the option gives no limit.
inline constexpr clock::Duration kOpenVPNStartLimit = std::chrono::seconds(60);

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption opt, EnvironmentPtr env);

// Registers the type word "openvpn".
void RegisterOpenVPN(Registry& r);

}  // namespace orvane::adapter::outbound
