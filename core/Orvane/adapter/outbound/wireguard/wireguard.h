// The wireguard outbound: proxied TCP connections and UDP flows open in a user-space IP stack
// whose packets our WireGuard device (transport/wireguard) seals and sends as UDP datagrams to
// one peer (connected mode) or several (unconnected mode). The device is configured with the
// configuration text this outbound writes (GenIpcConf) on the first dial, and endpoints named by
// domain are re-resolved on dials after refresh-server-ip-interval.
//
// With remote-dns-resolve and a `dns` list the outbound resolves destination names with a
// resolver of its own whose queries travel through this outbound (remotedns.h): a dial by name
// then asks the tunnel's servers, even when the destination also carries an address.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/remotedns/remotedns.h"
#include "transport/wireguard/device.h"

namespace orvane::adapter::outbound {

struct IPStackOption {
  std::string mode;
  std::string congestion_controller;
  static const structure::Fields& StructureFields();
  void Normalize();
  Status Validate() const;
};

struct WireGuardPeerOption {
  std::string server;
  int64_t port = 0;
  std::string public_key;
  std::string pre_shared_key;
  std::vector<uint8_t> reserved;
  std::vector<std::string> allowed_ips;
  static const structure::Fields& StructureFields();
  std::string Addr() const { return ServerAddress(server, port); }
};

struct AmneziaWGOption {
  int64_t version = 0;
  int64_t jc = 0, jmin = 0, jmax = 0;
  int64_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::string h1, h2, h3, h4;
  std::string i1, i2, i3, i4, i5;
  std::string j1, j2, j3;
  int64_t itime = 0;
  std::string header_protection_key;
  std::string content_padding_addition;
  std::string rekey_after_time, rekey_timeout, reject_after_time, keepalive_timeout,
      max_handshake_attempts;
  bool random_trailers = false, disable_cookies = false;
  static const structure::Fields& StructureFields();
};

struct WireGuardOption {
  BasicOption basic;
  std::string name;
  WireGuardPeerOption peer;  // the single peer's keys at the top level
  std::string ip;
  std::string ipv6;
  std::string private_key;
  int64_t workers = 0;
  int64_t mtu = 0;
  bool udp = false;
  int64_t persistent_keepalive = 0;
  IPStackOption ip_stack;
  std::optional<AmneziaWGOption> amnezia_wg_option;
  std::vector<WireGuardPeerOption> peers;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;
  int64_t refresh_server_ip_interval = 0;
  static const structure::Fields& StructureFields();

  // The local prefixes from ip, then ipv6.
  Result<std::vector<netip::Prefix>> Prefixes() const;
};

class WireGuard final : public ProtocolOutbound {
 public:
  WireGuard(BaseOption base, EnvironmentPtr env, WireGuardOption opt);
  ~WireGuard() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Status Close() override;

  // The configuration text (keys already hex); updates the endpoint table and the binding as it
  // goes. Public for tests.
  Task<Result<std::string>> GenIpcConf(const context::Context& ctx, bool update_only);
  const WireGuardOption& Option() const { return option_; }
  const std::vector<netip::Prefix>& LocalPrefixes() const { return local_prefixes_; }
  const std::shared_ptr<transport::wireguard::PacketConnBind>& Binding() const { return bind_; }
  transport::wireguard::DevicePtr Device() const;
  // The outbound's own resolver; null unless remote-dns-resolve is set with a `dns` list.
  const dns::ResolverPtr& OwnResolver() const { return resolver_.dns; }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption opt, EnvironmentPtr env);
  Task<Status> Init(const context::Context& ctx);
  Task<Status> Init0(const context::Context& ctx);
  Task<void> UpdateServerAddr(const context::Context& ctx);
  Task<Result<netip::AddrPort>> Resolve(const context::Context& ctx, const std::string& endpoint);
  Status BuildDevice(const net::Executor& ex);
  // Whether a destination is dialled by its name: it has no address, or the outbound has its own
  // resolver and the destination a name.
  bool ByName(const constant::Metadata& m) const;
  Task<Result<netip::Addr>> ResolveHost(const context::Context& ctx, const std::string& host);

  WireGuardOption option_;  // keys as lower-case hex
  std::string connect_addr_;
  std::vector<netip::Prefix> local_prefixes_;
  std::shared_ptr<transport::wireguard::PacketConnBind> bind_;
  component::ipstack::Options stack_options_;
  RemoteResolver resolver_;

  std::atomic<bool> init_ok_{false};
  std::mutex init_mu_;        // guards the two fields below
  bool initializing_ = false;  // one dial configures; the others wait for it (see Init0)
  Error init_err_;
  mutable std::mutex mu_;
  component::ipstack::StackPtr stack_;
  transport::wireguard::DevicePtr device_;
  bool closed_ = false;

  std::map<std::string, netip::AddrPort> server_addr_map_;
  std::atomic<int64_t> server_addr_time_{0};  // clock ticks
  std::atomic<bool> refreshing_{false};
};

// Builds the outbound: every option check and key conversion, and the own resolver.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption opt, EnvironmentPtr env);

// Registers the type word "wireguard".
void RegisterWireGuard(Registry& r);

}  // namespace orvane::adapter::outbound
