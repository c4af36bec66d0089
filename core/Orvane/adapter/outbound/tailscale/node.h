// What the tailscale outbound uses of a Tailscale node run inside the process: the node made from
// its settings and hooks, its start and close, its local client (the notification bus, the
// preference edits, the status, the exit-node choice and the node's DNS), its network stack, its
// own addresses and its UDP sockets; and the library-wide settings made once before any node.
//
// This build links no node library: the outbound refuses to be made without a TailscaleLibrary
// (ErrTailscaleNodeNotAvailable). Tests give a scripted one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/netip/netip.h"

namespace orvane::adapter::outbound {

// The node's backend states, in the order a node goes through them on its way up.
enum class TailscaleBackendState { kNoState, kNeedsLogin, kNeedsMachineAuth, kStopped, kStarting, kRunning };

// One message of the node's notification bus: an error (the bus ended), or a state or neither
// (other news, which the outbound skips).
struct TailscaleNotify {
  Error err;
  std::optional<TailscaleBackendState> state;
};

// An edit of the node's preferences: only the fields whose mask bit (`*_set`) is on change.
struct TailscaleMaskedPrefs {
  bool accept_routes = false;
  bool accept_routes_set = false;
  std::string auto_exit_node;  // the automatic exit-node expression
  bool auto_exit_node_set = false;
  // The exit node, by address or by the node's stable id (SetExitNode fills one of them).
  netip::Addr exit_node_ip;
  std::string exit_node_id;
  bool exit_node_ip_set = false;
  bool exit_node_allow_lan_access = false;
  bool exit_node_allow_lan_access_set = false;

  friend bool operator==(const TailscaleMaskedPrefs&, const TailscaleMaskedPrefs&) = default;
};

// What the node knows of its network's other nodes (read for the exit-node choice).
struct TailscalePeer {
  std::string id;
  std::string host_name;
  std::string dns_name;
  std::vector<netip::Addr> addrs;
  bool exit_node_option = false;
};
struct TailscaleStatus {
  std::vector<TailscalePeer> peers;
};

// A watch of the notification bus; Close ends it.
class TailscaleWatcher {
 public:
  virtual ~TailscaleWatcher() = default;
  // The next notification; one with `err` set when ctx ends or the bus fails.
  virtual Task<TailscaleNotify> Next(const context::Context& ctx) = 0;
  virtual void Close() = 0;
};

// The node's user-space network stack.
class TailscaleNetstack {
 public:
  virtual ~TailscaleNetstack() = default;
  // A TCP connection from local (port 0: any) to remote inside the node's network.
  virtual Task<Result<net::ConnPtr>> DialTCP(const context::Context& ctx, netip::AddrPort local,
                                             netip::AddrPort remote) = 0;
};
using TailscaleNetstackPtr = std::shared_ptr<TailscaleNetstack>;

class TailscaleNode {
 public:
  virtual ~TailscaleNode() = default;
  // Starts the node once; every later call gives the first call's result again.
  virtual Task<Status> Start() = 0;
  virtual Status Close() = 0;

  // The local client.
  virtual Task<Result<std::shared_ptr<TailscaleWatcher>>> WatchNotifications(const context::Context& ctx,
                                                                            bool initial_state) = 0;
  virtual Task<Status> EditPrefs(const context::Context& ctx, const TailscaleMaskedPrefs& prefs) = 0;
  virtual Task<Result<TailscaleStatus>> GetStatus(const context::Context& ctx) = 0;
  // Fills the exit node of prefs from a text (an address or a node name) against status.
  virtual Status SetExitNode(TailscaleMaskedPrefs& prefs, const std::string& text,
                             const TailscaleStatus& status) = 0;
  // The node's DNS for a name and a type name ("A", "AAAA", …): the answer as a DNS message.
  virtual Task<Result<std::vector<uint8_t>>> QueryDNS(const context::Context& ctx, const std::string& name,
                                                      const std::string& type) = 0;

  // The network stack, waiting within ctx until the node runs.
  virtual Task<Result<TailscaleNetstackPtr>> Netstack(const context::Context& ctx) = 0;
  // The node's own addresses (either may be invalid).
  struct Addrs {
    netip::Addr v4, v6;
  };
  virtual Addrs TailscaleIPs() const = 0;
  // A UDP socket of the node on "ip:port" ("[ip]:port" for IPv6).
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx, const std::string& network,
                                                        const std::string& address) = 0;
};
using TailscaleNodePtr = std::shared_ptr<TailscaleNode>;

// What a node is made with: its settings and the hooks through which its own traffic, its name
// lookups and its log lines go through the engine.
struct TailscaleNodeConfig {
  std::string dir;
  std::string hostname;
  std::string auth_key;
  std::string control_url;
  bool ephemeral = false;
  component::ca::TrustStorePtr root_certs;  // extra roots: the engine's trust pool
  std::function<Task<Result<net::ConnPtr>>(const context::Context&, const std::string& network,
                                           const std::string& address)>
      system_dial;
  std::function<Task<Result<net::PacketConnPtr>>(const context::Context&, const std::string& network,
                                                 const std::string& address)>
      system_listen_packet;
  std::function<Task<Result<std::vector<netip::Addr>>>(const context::Context&, const std::string& host)> lookup;
  std::function<void(const std::string&)> user_log;     // one formatted message of the node
  std::function<void(const std::string&)> library_log;  // the same for the library's own lines
};

// A node library: its version text, the library-wide settings and the node maker.
struct TailscaleLibrary {
  std::string version;
  // Sets the version text every node reports in its host information.
  std::function<void(const std::string& version)> set_reported_version;
  // The library-wide switch that turns off the upload of the library's logs.
  std::function<void(const std::string& value)> set_log_upload_disabled;
  std::function<Result<TailscaleNodePtr>(TailscaleNodeConfig)> new_node;
};
using TailscaleLibraryPtr = std::shared_ptr<TailscaleLibrary>;

// "the Tailscale node is not available in this build"
const Error& ErrTailscaleNodeNotAvailable();

// The version text nodes report: the library's version (blanks trimmed), the engine's name and
// its version joined by "-".
std::string TailscaleReportedVersion(std::string_view library_version);

// The library-wide settings, made once before the library's first node: the reported version and
// the log upload turned off.
void InitTailscaleLibrary(const TailscaleLibrary& lib);

}  // namespace orvane::adapter::outbound
