// What the zerotier outbound needs of a ZeroTier node library, as an interface: the node (identity,
// joined networks, events, configurations, frames), its wire transport (UDP with a TCP relay
// fallback) and the IP link that turns IP packets into the network's Ethernet frames and back.
//
// This build has no such library: Unavailable() is the library of the production build, and every
// operation that needs a node fails with ErrNodeUnavailable(). The outbound itself (option checks,
// state directory, start, the node-event state machine, configuration apply, the packet loops,
// Close) runs against this interface; tests drive it with a scripted library.
//
// The pure parsers of identifiers and the wire transport's settings check are ours: their rules
// are fixed by the option format, not by the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::adapter::outbound::zerotier {

template <class T>
using Task = boost::asio::awaitable<T>;

// "the ZeroTier node is not available in this build"
const Error& ErrNodeUnavailable();

// Network identifier: exactly 16 hexadecimal digits, non-zero, ad-hoc (top byte 0xff) or above
// 0xffffff and below 0xff00000000000000.
Result<uint64_t> ParseNetworkID(std::string_view text);
inline bool IsAdHoc(uint64_t network) { return (network >> 56) == 0xff; }
// Node address: exactly 10 hexadecimal digits (40 bits).
Result<uint64_t> ParseNodeAddress(std::string_view text);
// A moon to orbit: world 16 hexadecimal digits, non-zero; seed a valid node address (non-zero,
// top byte not 0xff).
struct Orbit {
  uint64_t world = 0;
  uint64_t seed = 0;
};
Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed);
// 10 lower-case hexadecimal digits.
std::string NodeAddressText(uint64_t address);

enum class FallbackMode { kAuto, kForce, kDisable };
// "" and "auto", "force", "disable".
Result<FallbackMode> ParseFallbackMode(std::string_view word);
std::string_view FallbackModeWord(FallbackMode m);

// A network configuration from the controller (or made for an ad-hoc network).
struct Route {
  netip::Prefix target;
  netip::Addr via;  // invalid: on-link
  bool operator==(const Route&) const = default;
};
struct NetworkConfig {
  uint64_t network = 0;
  std::string name;
  uint32_t mtu = 0;  // 0: none given
  std::vector<netip::Prefix> addresses;
  std::vector<Route> routes;
  std::vector<netip::AddrPort> dns;  // port 0: none given
  std::string extra;                 // further controller data, compared with the rest
  bool operator==(const NetworkConfig&) const = default;
};

enum class NetworkStatus { kRequestingConfiguration, kOk, kAccessDenied, kNotFound, kAuthenticationRequired };
struct NetworkState {
  bool known = false;
  NetworkStatus status = NetworkStatus::kRequestingConfiguration;
  std::optional<NetworkConfig> config;
  std::string auth_info;
};

// The library's event numbers.
enum class EventKind : int {
  kNodeUp = 1,
  kNodeOnline = 2,
  kNodeOffline = 3,
  kNodeDown = 4,
  kIdentityCollision = 5,
  kConfigPending = 6,
  kConfigReady = 7,
  kConfigChanged = 8,
  kAccessDenied = 9,
  kNotFound = 10,
  kAuthenticationRequired = 11,
  kNetworkLeft = 12,
  kPeerIdentityLearned = 13,
  kPeerPathLearned = 14,
  kPeerRouteChanged = 15,
  kLocalSurfaceChanged = 16,
};
enum class PeerRole { kLeaf, kMoon, kPlanet };
enum class PeerRoute : int { kUnknown = 0, kDirect = 1, kRelayed = 2 };
std::string_view RoleWord(PeerRole r);

struct NodeEvent {
  int kind = 0;
  uint64_t node = 0, peer = 0, reporter = 0;
  PeerRole role = PeerRole::kLeaf;
  uint64_t network = 0;
  int route = 0;
  std::optional<netip::AddrPort> endpoint, previous;
  int path_count = 0;
  std::string auth_info;
};

struct Frame {
  uint64_t network = 0;
  uint64_t src_mac = 0, dst_mac = 0;
  uint16_t ether_type = 0;
  std::vector<uint8_t> payload;
};

// The small file system under the node's state store (see state_fs.h).
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Result<std::vector<uint8_t>> Read(const std::string& name) = 0;
  virtual Status WriteFile(const std::string& name, std::span<const uint8_t> data, unsigned perm) = 0;
  virtual Status Remove(const std::string& name) = 0;
};
using StateStorePtr = std::shared_ptr<StateStore>;

struct Planet {
  std::vector<uint8_t> bytes;
};

class Node;

// One system interface as the wire transport sees it.
struct SystemInterface {
  std::string name;
  unsigned flags = 0;
  std::vector<netip::Prefix> prefixes;
};

// The wire transport's settings, made at construction for the check and again at every start.
struct TransportSettings {
  bool have_dialer = false;
  std::function<Result<std::vector<SystemInterface>>()> interfaces;
  std::string interface_name;
  bool shared_sockets = false;  // allowed (never required) exactly without a dialer-proxy
  int64_t primary_port = 0;
  int64_t secondary_port = 0;
  std::string fallback_mode = "auto";
  std::string relay;
  std::function<void(bool info, const std::string&)> log;
};
// The transport's own check of its settings.
Status CheckTransportSettings(const TransportSettings& s);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status Start(const context::Context& ctx, std::shared_ptr<Node> node) = 0;
  virtual std::vector<netip::AddrPort> DirectPaths() = 0;
  // Closes the sockets and waits for the transport's own delivery tasks.
  virtual void Close() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

struct NodeSettings {
  StateStorePtr store;
  TransportPtr wire;
  std::optional<Planet> planet;
  // Called on the library's own threads; each returns promptly.
  std::function<void(const NodeEvent&)> on_event;
  std::function<void(const NetworkConfig&)> on_config;
  std::function<void(Frame)> on_frame;
  std::function<std::vector<netip::AddrPort>()> direct_paths;
  int64_t physical_mtu = 0;
  bool low_bandwidth = false;
  bool encrypted_hello = false;
  uint64_t trace_target = 0;
  uint64_t trace_level = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual uint64_t Address() const = 0;
  virtual Status Join(uint64_t network) = 0;
  virtual Status Refresh(uint64_t network) = 0;
  virtual NetworkState Query(uint64_t network) = 0;
  // Whether an event still matches the node's state.
  virtual bool EventMatches(const NodeEvent& e) = 0;
  virtual Status Orbit(uint64_t world, uint64_t seed) = 0;
  virtual Result<std::string> LoginURL(const std::string& auth_info) = 0;
  // The node's periodic work until ctx ends.
  virtual Task<void> Run(context::Context ctx) = 0;
  virtual Status SendFrame(const Frame& f) = 0;
  virtual void Close() = 0;
};
using NodePtr = std::shared_ptr<Node>;

class IPLink {
 public:
  virtual ~IPLink() = default;
  virtual Status Apply(const NetworkConfig& c) = 0;
  virtual Status CheckDestination(const netip::Addr& a) = 0;
  virtual Status WritePacket(std::span<const uint8_t> packet) = 0;
  // Answers neighbour and multicast traffic itself; at most one IP packet for the stack.
  virtual Result<std::optional<std::vector<uint8_t>>> HandleFrame(const Frame& f) = 0;
  virtual Task<void> Run(context::Context ctx) = 0;
};
using IPLinkPtr = std::shared_ptr<IPLink>;

class Library {
 public:
  virtual ~Library() = default;
  virtual bool Available() const = 0;
  virtual Result<Planet> ParsePlanet(std::span<const uint8_t> bytes) = 0;
  virtual Result<TransportPtr> NewTransport(const TransportSettings& s) = 0;
  virtual Result<NodePtr> NewNode(NodeSettings s) = 0;
  virtual IPLinkPtr NewIPLink(uint64_t network, NodePtr sender, clock::ClockPtr clock) = 0;
  // Keeps a copy of the collided secret identity and removes the identity, so that the next node
  // start makes a new one; nothing to rotate is success.
  virtual Status RotateIdentity(StateStore& store) = 0;
};
using LibraryPtr = std::shared_ptr<Library>;

// The library of this build: not available.
LibraryPtr Unavailable();

}  // namespace orvane::adapter::outbound::zerotier
