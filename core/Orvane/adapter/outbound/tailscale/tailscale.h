// The tailscale outbound: the engine as a node of a Tailscale network, its connections opened from
// that node (to other nodes, to routes they advertise and, through an exit node, to the
// internet). The node (a TailscaleNode) is made with the outbound and started by its first dial,
// UDP listen or DNS query, once: the start edits the node's preferences (accept-routes, an
// automatic exit-node expression, LAN access) and starts one task that watches the node's
// notifications until the backend reports a first state (readiness) and, with a named exit node,
// until the node runs, when it sets that exit node. Dials wait for readiness within their own
// context. The outbound's DNS transport answers "tailscale://NAME" name servers through the
// node's DNS from construction until Close.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/tailscale/node.h"
#include "common/async/async.h"
#include "dns/client.h"
#include "dns/resolver.h"

namespace orvane::adapter::outbound {

struct TailscaleOption {
  BasicOption basic;
  std::string name;
  std::string hostname;
  std::string auth_key;
  std::string control_url;
  std::string state_dir;
  bool ephemeral = false;
  bool udp = false;
  std::optional<bool> accept_routes;
  std::string exit_node;
  std::optional<bool> exit_node_allow_lan_access;
  static const structure::Fields& StructureFields();
};

// How long the start's preference edit and the exit-node edit may take.
inline constexpr clock::Duration kTailscalePrefsLimit = std::chrono::seconds(30);

// The preference edit of the start, or nothing when the options change no preference.
std::optional<TailscaleMaskedPrefs> BuildTailscaleMaskedPrefs(const TailscaleOption& opt);
// Whether exit-node names an exit node (set once the node runs) rather than being empty or an
// "auto:" expression; "auto:" alone names one.
bool TailscaleExitNodeNeedsStatus(const TailscaleOption& opt);

// "tailscale outbound closed"
const Error& ErrTailscaleClosed();

class Tailscale final : public ProtocolOutbound {
 public:
  Tailscale(BaseOption base, EnvironmentPtr env, TailscaleOption opt);
  ~Tailscale() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  // Ends the outbound for good; later calls do nothing and return nothing.
  Status Close() override;

  const TailscaleOption& Option() const { return option_; }
  const dns::ClientPtr& DnsTransport() const { return transport_; }
  // Whether the node was started (tests).
  bool ServerStarted() const;

  // Readiness within ctx: the start's result, then the backend's (the lifetime's end or ctx's
  // end first gives their error).
  Task<Status> EnsureStarted(const context::Context& ctx);

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption opt, EnvironmentPtr env,
                                                         TailscaleLibraryPtr lib);
  class Transport;
  using Pending = async::SharedResult<Status>;

  std::shared_ptr<Tailscale> SelfPtr();
  Task<Status> Start(const context::Context& ctx);
  static Task<void> RunStart(std::shared_ptr<Tailscale> self, std::shared_ptr<Pending> pending);
  static Task<void> WatchBackendState(std::shared_ptr<Tailscale> self);
  void SetBackendInitialized(Status s);
  Task<Status> WaitBackendInitialized(const context::Context& ctx);
  Task<Status> ApplyPrefs(const context::Context& ctx);
  Task<Status> ApplyExitNodePrefs(const context::Context& ctx);
  Task<Result<std::vector<uint8_t>>> Exchange(const context::Context& ctx, const dns::Msg& m);

  TailscaleOption option_;
  std::optional<TailscaleMaskedPrefs> masked_;
  TailscaleNodePtr node_;
  dns::ClientPtr transport_;
  dns::ResolverPtr dns_resolver_;
  dialer::ResolverPtr resolver_;  // dns_resolver_ for the dialer and UDP names
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<Pending> backend_;

  mutable std::mutex mu_;  // the fields below; never held across a suspension
  std::shared_ptr<Pending> start_;  // set by the first start (or by Close before any)
  bool start_done_ = false;
  bool server_started_ = false;
  bool closed_ = false;
  bool node_closed_ = false;
  std::function<void()> unregister_dns_;
  Status close_result_;
};

// Builds the outbound; nothing is started. Without a library the options are still checked, and
// then ErrTailscaleNodeNotAvailable is returned.
Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption opt, EnvironmentPtr env,
                                                TailscaleLibraryPtr lib);

// Registers the type word "tailscale" with the node library of this build (none: profiles that
// name the type are refused after their options were checked).
void RegisterTailscale(Registry& r, TailscaleLibraryPtr lib = nullptr);

}  // namespace orvane::adapter::outbound
