// The engine's one entrance for inbound traffic.
//
// Listeners hand every accepted stream and every received datagram to a Tunnel. It gates traffic
// by status (nothing passes while a configuration is being applied, then only the engine's own
// connections, then everything), normalises the connection record, chooses the outbound by mode
// and rules, dials it with retries inside one time budget and relays both ways through a traffic
// tracker. Datagrams travel as flows: one NAT entry, one outbound packet connection and one
// matching decision per source, behind bounded queues that drop rather than wait.
//
// The routing state (rules, sub-rules, rule providers, proxies, proxy providers) is one immutable
// snapshot; an apply builds a new one and swaps it in. Matching holds a reference to the snapshot
// it started with and takes no lock, so the lazy DNS and process lookups that rules ask for never
// run under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "common/utils/callback.h"
#include "common/utils/uuid.h"
#include "component/dialer/resolver.h"
#include "component/nat/table.h"
#include "component/proxydialer/proxydialer.h"
#include "component/sniffer/dispatcher.h"
#include "constant/adapters.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"
#include "constant/tunnel.h"
#include "tunnel/statistic/statistic.h"

namespace orvane::tunnel {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class TunnelStatus : int32_t { kSuspend, kInner, kRunning };
enum class TunnelMode : int32_t { kGlobal, kRule, kDirect };
enum class FindProcessMode : int32_t { kStrict, kAlways, kOff };

// "global", "rule", "direct", else "Unknown".
std::string_view String(TunnelMode m);
inline std::string MarshalText(TunnelMode m) { return std::string(String(m)); }
// Case-insensitive; any other word fails with "invalid mode" and leaves out unchanged.
Status UnmarshalText(std::string_view text, TunnelMode& out);

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProxyMapPtr = std::shared_ptr<const ProxyMap>;
using RuleList = std::vector<constant::RulePtr>;
using SubRules = std::map<std::string, RuleList>;
using ProxyProviders = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;

// What the DNS subsystem tells the tunnel about addresses it handed out: fake IPs and the names
// behind mapped addresses.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
};
using EnhancerPtr = std::shared_ptr<const Enhancer>;

// The hosts table: a name maps to addresses or to another name.
class Hosts {
 public:
  struct Entry {
    std::vector<netip::Addr> ips;
    std::string domain;  // the alias, when is_domain
    bool is_domain = false;
    netip::Addr RandIP() const;
  };
  virtual ~Hosts() = default;
  // domain false: an entry with addresses; true: an alias. The entry is also returned when the
  // kind differs (found false), so that the caller can follow an alias.
  virtual std::pair<std::optional<Entry>, bool> Search(const std::string& host,
                                                       bool domain) const = 0;
};
using HostsPtr = std::shared_ptr<const Hosts>;

// The owner of a local socket.
struct ProcessInfo {
  std::string path;
  uint32_t uid = 0;
  std::string package;  // a package name, when the platform has one
};
// remote is the connection's other end as the local program sees it (the engine's inbound
// address), when known: it tells apart sockets of several programs that share a local port.
using ProcessFinder = std::function<boost::asio::awaitable<Result<ProcessInfo>>(
    constant::NetWork, const netip::Addr& src, uint16_t src_port, const netip::AddrPort& remote)>;

// Besides the inbound entrance it answers the proxy table, which dialers that reach a server
// through a named proxy (dialer-proxy) look that proxy up in.
class Tunnel final : public component::proxydialer::Tunnel,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  struct Options {
    // Loops that run the UDP workers and flows; connections stay on the caller's loop.
    runtime::WorkerPool* workers = nullptr;
    clock::ClockPtr clock;
    statistic::Manager* stats = nullptr;
    // Resolves hosts for rules that need an address.
    component::dialer::ResolverPtr resolver;
    EnhancerPtr enhancer;
    HostsPtr hosts;
    ProcessFinder find_process;
    size_t udp_workers = 0;  // 0: max(4, hardware threads)
    size_t udp_worker_queue = 64;
    size_t udp_flow_queue = 128;
    std::chrono::nanoseconds udp_timeout = std::chrono::seconds(60);
    std::chrono::nanoseconds dial_budget = std::chrono::seconds(5);
    std::chrono::nanoseconds dns_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds peek_wait = std::chrono::milliseconds(200);
  };
  explicit Tunnel(Options o);
  ~Tunnel() override;

  // constant::Tunnel
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override;
  constant::NatTable& NatTable() override { return *nat_; }

  // Status and modes.
  void OnSuspend() { status_.store(TunnelStatus::kSuspend); }
  void OnInnerLoading() { status_.store(TunnelStatus::kInner); }
  void OnRunning() { status_.store(TunnelStatus::kRunning); }
  TunnelStatus GetStatus() const { return status_.load(); }
  bool IsHandle(constant::Type t) const;
  void SetMode(TunnelMode m) { mode_.store(m); }
  TunnelMode Mode() const { return mode_.load(); }
  void SetFindProcessMode(FindProcessMode m) { find_process_mode_.store(m); }
  FindProcessMode GetFindProcessMode() const { return find_process_mode_.load(); }

  // Routing state: each call swaps in a new snapshot.
  void UpdateRules(RuleList rules, SubRules sub_rules, RuleProviders providers);
  void UpdateProxies(ProxyMap proxies, ProxyProviders providers);
  ProxyMapPtr Proxies() const override { return Load()->proxies; }
  std::shared_ptr<const ProxyProviders> Providers() const { return Load()->proxy_providers; }
  std::shared_ptr<const RuleProviders> RuleProvidersSnapshot() const {
    return Load()->rule_providers;
  }
  // Called with a rule provider each time its rule set changes (the rule providers emit to it;
  // callbacks run on a worker loop).
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() {
    return rule_update_;
  }
  // The proxy table merged with every provider's proxies; rebuilt only when the table was
  // replaced or a provider's version changed.
  ProxyMapPtr AllProxies();
  void InvalidateAllProxies();

  // Sniffing: installing a dispatcher turns sniffing on exactly when the dispatcher is enabled;
  // the switch moves only while an enabled dispatcher is installed.
  void UpdateSniffer(component::sniffer::DispatcherPtr d);
  void SetSniffing(bool on);
  bool IsSniffing() const;

  struct Decision {
    constant::ProxyPtr proxy;
    constant::RulePtr rule;  // null when no rule decided
  };
  // Chooses the outbound for m (which it may complete: address, process, rematch names).
  Task<Result<Decision>> ResolveMetadata(const constant::MetadataPtr& m);

  // Normalisation and pre-handling shared by the stream, packet and DNS paths.
  static void FixMetadata(constant::Metadata& m);
  Status PreHandleMetadata(constant::Metadata& m) const;

  // Log lines of a routed connection and of a failed dial.
  void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                   const constant::Chain& chain) const;
  static void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule,
                             const constant::ProxyAdapter& proxy, const Error& err);
  static bool ShouldStopRetry(const Error& err);

  // Dials with up to ten attempts inside ctx, backing off on the clock between them.
  template <class T>
  Task<Result<T>> Retry(const context::Context& ctx,
                        std::function<Task<Result<T>>(const context::Context&)> attempt,
                        std::function<void(const Error&)> on_fail);

  statistic::Manager& Stats() { return *stats_; }
  const clock::ClockPtr& Clock() const { return clock_; }
  // Live UDP flows.
  size_t Flows() const { return flows_.load(); }

  // Stops the UDP workers and the flows (the engine is shutting down).
  void Close();

 private:
  struct State {
    RuleList rules;
    std::shared_ptr<const SubRules> sub_rules;
    std::shared_ptr<const RuleProviders> rule_providers;
    ProxyMapPtr proxies = std::make_shared<const ProxyMap>();
    std::shared_ptr<const ProxyProviders> proxy_providers;
  };
  using StatePtr = std::shared_ptr<const State>;
  class Sender;
  struct Lookup;

  StatePtr Load() const {
    std::lock_guard lock(state_mu_);
    return state_;
  }
  void Store(StatePtr s) {
    std::lock_guard lock(state_mu_);
    state_ = std::move(s);
  }
  // A stream the dispatch has connected: the local side (its peeked bytes sent on) and the
  // tracked upstream, for the relay.
  struct Connected {
    net::ConnPtr local, remote;
  };
  // Everything of a stream before its relay: checks, sniffing, the rules, the dial and the bytes
  // read while it ran. Nothing when the stream ended there (it is closed then).
  Task<std::optional<Connected>> ConnectTCP(net::ConnPtr conn, constant::MetadataPtr m);
  Task<Result<Decision>> Match(const State& s, const constant::MetadataPtr& m, Lookup& l);
  Task<void> ResolveIP(constant::Metadata& m, Lookup& l);
  Task<void> FindProcess(constant::Metadata& m, Lookup& l);
  Task<void> SleepFor(const context::Context& ctx, std::chrono::nanoseconds d);
  // The root of the tunnel's own contexts (lookups, dials): its deadlines run on the tunnel's
  // clock.
  context::Context Root() const { return context::WithClock(context::Background(), clock_); }

  void InitUDP();
  Task<void> UDPWorker(std::shared_ptr<async::Channel<constant::PacketAdapterPtr>> q);
  void HandleUDPConn(const constant::PacketAdapterPtr& p, const net::Executor& ex);
  // sender is the flow's own sender; front is what the NAT entry holds (a sniffer's wrapper
  // around sender, or sender itself), through which the flow sniffs, sends and closes.
  Task<void> DialUDP(std::shared_ptr<Sender> sender, constant::PacketSenderPtr front,
                     constant::PacketAdapterPtr first);
  Task<void> UDPToLocal(std::shared_ptr<Sender> sender, constant::PacketSenderPtr front,
                        std::shared_ptr<statistic::UdpTracker> pc, constant::WriteBackProxyPtr wb,
                        std::string key, netip::AddrPort dest);
  // The installed dispatcher when sniffing is on and the dispatcher enabled, else null.
  component::sniffer::DispatcherPtr ActiveSniffer() const;
  Task<void> IdleWatch(std::shared_ptr<Sender> sender, std::shared_ptr<statistic::UdpTracker> pc);

  Options opts_;
  clock::ClockPtr clock_;
  statistic::Manager* stats_;
  std::atomic<TunnelStatus> status_{TunnelStatus::kSuspend};
  std::atomic<TunnelMode> mode_{TunnelMode::kRule};
  std::atomic<FindProcessMode> find_process_mode_{FindProcessMode::kStrict};

  mutable std::mutex state_mu_;     // guards the pointer only
  std::mutex writer_mu_;            // one writer of the state at a time
  StatePtr state_;
  mutable std::mutex sniff_mu_;  // guards the dispatcher pointer and the switch
  component::sniffer::DispatcherPtr sniffer_;
  bool sniffing_ = false;
  std::mutex cache_mu_;
  ProxyMapPtr all_proxies_;
  std::shared_ptr<std::map<std::string, uint32_t>> cached_versions_;

  utils::Callback<constant::provider::RuleProviderPtr> rule_update_;
  std::shared_ptr<component::nat::Table> nat_;
  std::once_flag udp_once_;
  std::vector<std::shared_ptr<async::Channel<constant::PacketAdapterPtr>>> udp_queues_;
  uint64_t hash_seed_;
  std::atomic<size_t> flows_{0};
  std::mutex senders_mu_;
  std::vector<std::weak_ptr<Sender>> senders_;
  std::atomic<bool> closed_{false};
};
using TunnelPtr = std::shared_ptr<Tunnel>;

std::shared_ptr<Tunnel> NewTunnel(Tunnel::Options o);

// The record that travels with an accepted stream: its identifier, its metadata and the stream
// behind a buffered reader.
class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(net::ConnPtr conn, constant::MetadataPtr m);
  net::ConnPtr Conn() const override { return conn_; }
  const std::shared_ptr<net::wrap::BufferedConn>& Buffered() const { return conn_; }
  std::array<uint8_t, 16> ID() const override { return id_.bytes; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::wrap::BufferedConn> conn_;
};

// The metadata record in Go's %#v form, for the "not valid" warnings.
std::string GoSyntax(const constant::Metadata& m);

}  // namespace orvane::tunnel
