// The zerotier outbound: the engine as a member of one ZeroTier virtual network. A ZeroTier node
// (see node.h) joins the network; the controller's configuration gives the addresses and MTU of a
// user-space IP stack on which proxied TCP connections and UDP sockets open; IP packets travel
// between that stack and the node as Ethernet frames through the node's IP link.
//
// Nothing runs at construction: the node starts on the first dial, the stack is made when a
// configuration arrives, Close ends everything for good.
//
// Two locks: op_ (a coroutine reader-writer lock) is held for writing by start, identity
// recovery and configuration apply, and for reading by packet batches and destination checks;
// state_mu_ guards the network-side fields and is never held while the node, the IP link or a
// device is called. Order: op_ before state_mu_.
//
// With remote-dns-resolve, destination names are resolved by DNS servers inside the network: the
// `dns` servers, else those the controller's configuration lists. Each applied configuration
// gets a resolver of its own (remotedns.h) whose queries are dials of this outbound; it is
// dropped with the device.
//
// This build has no node library: NewZeroTier checks every option, then refuses with "proxy type
// zerotier: the ZeroTier node is not available in this build". NewZeroTierWith takes a library
// (tests give a scripted one).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/remotedns/remotedns.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "adapter/outbound/zerotier/node.h"
#include "adapter/outbound/zerotier/op_lock.h"
#include "adapter/outbound/zerotier/state_fs.h"
#include "common/async/async.h"
#include "component/ipstack/stack.h"

namespace orvane::adapter::outbound {

struct ZeroTierOrbitOption {
  std::string world;
  std::string seed;
  static const structure::Fields& StructureFields();
};

struct ZeroTierOption {
  BasicOption basic;  // tfo and mptcp are accepted and not used
  std::string name;
  std::string network;
  std::string state_dir;
  std::string planet;
  int64_t mtu = 0;
  IPStackOption ip_stack;
  int64_t physical_mtu = 0;
  bool udp = false;
  bool remote_dns_resolve = false;
  std::vector<std::string> dns;
  bool low_bandwidth = false;
  bool encrypted_hello = false;
  int64_t primary_port = 0;
  int64_t secondary_port = 0;
  std::string tcp_fallback_mode;
  std::string tcp_fallback_relay;
  std::vector<ZeroTierOrbitOption> orbit;
  std::string remote_trace_target;
  uint64_t remote_trace_level = 0;
  static const structure::Fields& StructureFields();
};

// The relay used when tcp-fallback-relay is empty.
inline constexpr const char* kZeroTierDefaultRelay = "zt-relay.velora.invalid:443";

// "ZeroTier outbound closed"
const Error& ErrZeroTierClosed();
// "stale ZeroTier network configuration"
const Error& ErrZeroTierStale();

// Effective stack MTU for a controller MTU (0: 2800; clamped to 1280..10000) and the option mtu
// (0: no bound).
uint32_t ZeroTierEffectiveMTU(uint32_t controller_mtu, int64_t option_mtu);
// The default state folder below the home directory: "zerotier/<network>-<12 hex of
// SHA-256(name)>".
std::string ZeroTierDefaultStateDir(const std::string& network, const std::string& name);

class ZeroTier final : public ProtocolOutbound {
 public:
  enum class State { kIdle, kWaiting, kReady, kDegraded, kFailed, kClosed };
  struct Runtime;
  using RuntimePtr = std::shared_ptr<Runtime>;

  ZeroTier(BaseOption base, EnvironmentPtr env, ZeroTierOption opt);
  ~ZeroTier() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Status Close() override;

  // For tests and logs.
  const ZeroTierOption& Option() const { return option_; }
  const std::string& StateDirectory() const { return state_dir_; }
  State CurrentState() const;
  // How many dials wait for the network to become usable.
  size_t WaitingDials() const { return waiting_dials_.load(); }
  uint64_t Generation() const;
  Error NetworkError() const;
  component::ipstack::StackPtr Device() const;
  // The node address of the running runtime (0 without one).
  uint64_t NodeAddress() const;
  // The resolver of the applied configuration; null without remote-dns-resolve, without
  // servers, or without a device.
  dns::ResolverPtr OwnResolver() const;

 private:
  friend Result<std::shared_ptr<ZeroTier>> NewZeroTierWith(ZeroTierOption opt, EnvironmentPtr env,
                                                           zerotier::LibraryPtr lib);
  struct InboundFrame {
    RuntimePtr runtime;
    zerotier::Frame frame;
  };
  struct StackChoice {
    zerotier::IPLinkPtr link;
    component::ipstack::StackPtr device;
  };
  class GuardedPacketConn;

  std::shared_ptr<ZeroTier> SelfZ() { return std::static_pointer_cast<ZeroTier>(Self()); }
  zerotier::TransportSettings WireSettings() const;
  void SignalLocked();

  // Start and readiness.
  Task<Status> Start();
  Task<Status> StartLocked();
  Task<Status> EnsureStarted(const context::Context& ctx);
  void WithdrawRuntime(const RuntimePtr& rt);
  static void CloseRuntime(const RuntimePtr& rt, component::ipstack::StackPtr device);
  Task<Result<StackChoice>> StackFor(const netip::Addr& ip);

  // Names: whether a destination is resolved here, and with which resolver.
  bool ByName(const constant::Metadata& m, const dialer::ResolverPtr& own) const;
  dialer::ResolverPtr DialResolver() const;
  Result<RemoteResolver> ResolverFor(const zerotier::NetworkConfig& c);

  // Node events and configurations.
  bool AcceptNodeEvent(const RuntimePtr& rt, const zerotier::NodeEvent& e);
  void HandleNodeEvent(const RuntimePtr& rt, const zerotier::NodeEvent& e);
  void EnqueueNetworkConfig(const RuntimePtr& rt, const zerotier::NetworkConfig& c);
  void OnFrame(const RuntimePtr& rt, zerotier::Frame f);
  static Task<void> RunNetworkConfig(std::weak_ptr<ZeroTier> w, context::Context ctx,
                                     std::shared_ptr<async::Channel<int>> ch);
  static Task<void> RunInboundFrames(std::weak_ptr<ZeroTier> w, context::Context ctx,
                                     std::shared_ptr<async::Channel<InboundFrame>> ch);
  static Task<void> RunStackPackets(std::weak_ptr<ZeroTier> w, RuntimePtr rt,
                                    component::ipstack::StackPtr dev);
  Task<void> ProcessInboundFrames(std::vector<InboundFrame> batch);
  Task<Status> ApplyNetworkConfig(RuntimePtr snap_rt, uint64_t generation, zerotier::NetworkConfig c);
  bool NetworkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation,
                                  const zerotier::NetworkConfig& c) const;
  bool RecordConfigFailure(const RuntimePtr& rt, uint64_t generation, const Error& err,
                           const zerotier::NetworkConfig& c);
  Task<void> RetryNetwork();
  bool InvalidateNetwork(const RuntimePtr& rt, const Error& err, const std::string& url);
  bool InvalidateDevice(const component::ipstack::StackPtr& dev, const Error& err);
  bool ClearLoggedNetworkFailure(const RuntimePtr& rt);
  Task<void> RecoverIdentityCollision(RuntimePtr rt, uint64_t address);
  void CloseDeviceLater(const RuntimePtr& rt, component::ipstack::StackPtr dev);

  ZeroTierOption option_;
  zerotier::LibraryPtr lib_;
  uint64_t network_id_ = 0;
  std::optional<zerotier::Planet> planet_;
  std::vector<zerotier::Orbit> orbits_;
  uint64_t trace_target_ = 0;
  std::string state_dir_;
  std::shared_ptr<zerotier::StateFS> store_;
  std::vector<dns::NameServer> dns_;  // parsed `dns`; empty unless remote-dns-resolve

  context::Context ctx_;
  context::CancelFunc cancel_;
  zerotier::OpLock op_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> waiting_dials_{0};
  bool background_started_ = false;  // under op_ (write)
  std::shared_ptr<async::Channel<InboundFrame>> frame_ch_;
  std::shared_ptr<async::Channel<int>> config_ch_;

  mutable std::shared_mutex state_mu_;  // guards the fields below
  RuntimePtr runtime_;
  std::optional<zerotier::NetworkConfig> config_;
  component::ipstack::StackPtr tun_;
  RemoteResolver resolver_;  // of the applied configuration; empty without one
  Error network_err_;
  std::shared_ptr<async::Latch> state_ch_;
  std::optional<zerotier::NetworkConfig> latest_;  // set: haveLatestConfig
  bool retry_latest_ = false;
  bool retrying_ = false;
  std::string logged_failure_;
  uint64_t generation_ = 0;
};

// Every option check, then the refusal of this build: no node library.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption opt, EnvironmentPtr env);
// Every option check with the given library; starts nothing.
Result<std::shared_ptr<ZeroTier>> NewZeroTierWith(ZeroTierOption opt, EnvironmentPtr env,
                                                  zerotier::LibraryPtr lib);

// Registers the type word "zerotier".
void RegisterZeroTier(Registry& r);

}  // namespace orvane::adapter::outbound
