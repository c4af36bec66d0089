/*
 * Builds a ZeroTier outbound from its options and runs one node with an IP stack on top of it. The
 * first dial starts the node; a background task turns the configurations it reports into a stack,
 * while dials wait on a latch for a stack or an error. Inbound frames pass from the node's
 * callback through a bounded queue and the IP link into the stack, and packets read from the stack
 * leave through the same link. state_mu_ guards the shared fields for short moments. op_ is held
 * for writing by starts, applies and identity recovery, and for reading by packet work and
 * destination checks.
 */
#include "adapter/outbound/zerotier/zerotier.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/bytes/hex.h"
#include "common/runtime/runtime.h"
#include "component/iface/iface.h"
#include "constant/adapter_type.h"
#include "log/log.h"

namespace orvane::adapter::outbound {

namespace zt = zerotier;
namespace ipstack = component::ipstack;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One started node with its companions. Never restarted: a restart makes a new one.
struct ZeroTier::Runtime {
  context::Context ctx;
  context::CancelFunc cancel;
  // The executor of the coroutine that started the node; the tasks tied to this runtime are
  // spawned on it.
  net::Executor ex;
  zt::IPLinkPtr link;
  zt::TransportPtr wire;
  std::shared_ptr<async::Latch> workers;  // the node's and the IP link's periodic tasks
  // Set before the runtime is published. Collision recovery compares it with the event's address,
  // so an event about another identity does nothing.
  uint64_t node_address = 0;

  // Returns a counted copy, so the node stays alive for the caller after the lock is gone. Callers
  // must handle null, because callbacks can arrive before SetNode has run.
  zt::NodePtr Node() const {
    std::lock_guard lk(mu);
    return node;
  }
  void SetNode(zt::NodePtr n) {
    std::lock_guard lk(mu);
    node = std::move(n);
  }

  // Frames dropped because the queue was full, and when that was last reported.
  std::mutex drop_mu;
  uint64_t dropped = 0;
  std::optional<clock::TimePoint> last_drop_report;

 private:
  mutable std::mutex mu;
  zt::NodePtr node;  // none while the node is being created
};

namespace {

// Tells whether a stack error only says that the device is closed. The packet loops still
// invalidate the device in that case but do not log it.
bool IsClosedLike(const Error& e) { return Is(e, net::ErrClosed()) || Is(e, ipstack::ErrFileClosed()); }

// Multiset equality of prefixes: same count and each matched by a distinct equal one.
bool SamePrefixes(const std::vector<netip::Prefix>& a, const std::vector<netip::Prefix>& b) {
  if (a.size() != b.size()) return false;
  // Marks entries of b that are already taken, so duplicates count: [p, p, q] against [p, q, q]
  // has equal sizes, but the second p finds no free partner and the result is false.
  std::vector<bool> used(b.size(), false);
  for (const auto& p : a) {
    bool found = false;
    for (size_t i = 0; i < b.size() && !found; ++i) {
      if (!used[i] && b[i] == p) used[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

std::string PrefixList(const std::vector<netip::Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) s += (i ? " " : "") + ps[i].String();
  return s + "]";
}

std::string RouteList(const std::vector<zt::Route>& rs) {
  std::string s = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    s += (i ? " " : "") + rs[i].target.String();
    if (rs[i].via.IsValid()) s += " via " + rs[i].via.String();
  }
  return s + "]";
}

std::string Endpoint(const std::optional<netip::AddrPort>& e) { return e ? e->String() : std::string("<none>"); }

// Lists the missing directories from the deepest up and creates them in reverse, so each parent
// exists before its child. EEXIST is accepted because another task may create the directory
// between the check and mkdir. Directories that already exist keep their permissions.
Status MakeDirs0700(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(Errorf("create ZeroTier state directory %s: %s", it->string(), std::strerror(errno)));
  }
  return Ok();
}

Result<ipstack::StackPtr> NewIPStack(const net::Executor& ex, const IPStackOption& o,
                                     const std::vector<netip::Prefix>& prefixes, uint32_t mtu,
                                     clock::ClockPtr clk) {
  ipstack::Options so;
  so.local_prefixes = prefixes;
  so.mtu = mtu;
  so.clock = std::move(clk);
  // Only the "mips" stack takes a congestion controller; the other one keeps CUBIC.
  so.congestion = ipstack::CongestionFor(o.mode, o.congestion_controller);
  return ipstack::Stack::New(ex, std::move(so));
}

// A UDP socket on the stack whose every send is checked against the stack it was opened on.
}  // namespace

// Remembers the link and device chosen when the socket was opened and compares them with the
// current choice on each send. The outbound is held weakly; once it is gone, sends fail with the
// closed error.
class ZeroTier::GuardedPacketConn final : public net::ForwardingPacketConn {
 public:
  GuardedPacketConn(net::PacketConnPtr c, std::weak_ptr<ZeroTier> z, StackChoice opened)
      : ForwardingPacketConn(std::move(c), net::BufferPath::kForward), z_(std::move(z)), opened_(std::move(opened)) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    auto ap = addr.GetAddrPort();
    if (!ap || !ap->addr().IsValid()) co_return Fail(Errorf("invalid ZeroTier UDP destination %v", addr.String()));
    const netip::AddrPort dst(ap->addr().Unmap(), ap->port());
    auto z = z_.lock();
    if (!z) co_return Fail(ErrZeroTierClosed());
    const netip::Addr ip = dst.addr();
    auto choice = co_await z->StackFor(ip);
    if (!choice) co_return Fail(choice.error());
    // A new configuration can replace the device and close the old one. The socket belongs to the
    // old stack and is not moved over, so the sender gets an error and has to open a new one.
    if (choice->link != opened_.link || choice->device != opened_.device)
      co_return Fail("ZeroTier stack changed while packet connection was active");
    const netip::SockAddr to("udp", dst);
    co_return co_await next_->WriteTo(b, to);
  }

 private:
  std::weak_ptr<ZeroTier> z_;
  StackChoice opened_;
};

const Error& ErrZeroTierClosed() {
  static const Error e = Error::New("ZeroTier outbound closed");
  return e;
}

const Error& ErrZeroTierStale() {
  static const Error e = Error::New("stale ZeroTier network configuration");
  return e;
}

// The option can only lower the MTU. Controller 0 gives 2800, controller 1000 is raised to 1280
// and 20000 is cut to 10000. With controller 2800 an option of 1400 gives 1400, while 9000 leaves
// 2800. An option of 0 means not set.
uint32_t ZeroTierEffectiveMTU(uint32_t controller_mtu, int64_t option_mtu) {
  uint32_t m = controller_mtu == 0 ? 2800 : controller_mtu;
  m = std::clamp<uint32_t>(m, 1280, 10000);
  if (option_mtu != 0 && uint64_t(option_mtu) < m) m = uint32_t(option_mtu);
  return m;
}

// Joins the network text with the first 6 bytes of the name's SHA-256 in hex. Two outbounds on one
// network therefore get separate directories, and any characters in the name are acceptable.
// Renaming an outbound moves it to another default directory, where its earlier state is not
// found.
std::string ZeroTierDefaultStateDir(const std::string& network, const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  std::string h = bytes::HexEncode(std::span<const uint8_t>(digest, 6));
  return (fs::path("zerotier") / (network + "-" + h)).string();
}

const structure::Fields& ZeroTierOrbitOption::StructureFields() {
  using T = ZeroTierOrbitOption;
  static const structure::Fields f = {
      structure::Field<&T::world>("World", R"(proxy:"world")"),
      structure::Field<&T::seed>("Seed", R"(proxy:"seed")"),
  };
  return f;
}

const structure::Fields& ZeroTierOption::StructureFields() {
  using T = ZeroTierOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::network>("Network", R"(proxy:"network")"),
      structure::Field<&T::state_dir>("StateDir", R"(proxy:"state-dir,omitempty")"),
      structure::Field<&T::planet>("Planet", R"(proxy:"planet,omitempty")"),
      structure::Field<&T::mtu>("MTU", R"(proxy:"mtu,omitempty")"),
      structure::Field<&T::ip_stack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
      structure::Field<&T::physical_mtu>("PhysicalMTU", R"(proxy:"physical-mtu,omitempty")"),
      structure::Field<&T::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&T::remote_dns_resolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field<&T::dns>("Dns", R"(proxy:"dns,omitempty")"),
      structure::Field<&T::low_bandwidth>("LowBandwidth", R"(proxy:"low-bandwidth,omitempty")"),
      structure::Field<&T::encrypted_hello>("EncryptedHello", R"(proxy:"encrypted-hello,omitempty")"),
      structure::Field<&T::primary_port>("PrimaryPort", R"(proxy:"primary-port,omitempty")"),
      structure::Field<&T::secondary_port>("SecondaryPort", R"(proxy:"secondary-port,omitempty")"),
      structure::Field<&T::tcp_fallback_mode>("TCPFallbackMode", R"(proxy:"tcp-fallback-mode,omitempty")"),
      structure::Field<&T::tcp_fallback_relay>("TCPFallbackRelay", R"(proxy:"tcp-fallback-relay,omitempty")"),
      structure::Field<&T::orbit>("Orbit", R"(proxy:"orbit,omitempty")"),
      structure::Field<&T::remote_trace_target>("RemoteTraceTarget", R"(proxy:"remote-trace-target,omitempty")"),
      structure::Field<&T::remote_trace_level>("RemoteTraceLevel", R"(proxy:"remote-trace-level,omitempty")"),
  };
  return f;
}

// The base class is initialised before option_, so dialer_proxy is read before opt is moved from.
ZeroTier::ZeroTier(BaseOption base, EnvironmentPtr env, ZeroTierOption opt)
    : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy), option_(std::move(opt)) {}

// Close does its work only once, so destroying an outbound that was already closed is harmless.
ZeroTier::~ZeroTier() { (void)Close(); }

// Used twice: for the check at construction and again at each start of a node, so both see the
// same settings.
zt::TransportSettings ZeroTier::WireSettings() const {
  zt::TransportSettings s;
  s.have_dialer = GetDialer() != nullptr;
  // Runs when the transport asks for interfaces, not now, so it reports those present at that
  // moment. An interface without addresses is still listed, with no prefixes.
  s.interfaces = []() -> Result<std::vector<zt::SystemInterface>> {
    auto raw = component::iface::SystemInterfaces();
    if (!raw) return Fail(raw.error());
    std::vector<zt::SystemInterface> out;
    for (const auto& r : *raw) {
      zt::SystemInterface i{r.name, r.flags, {}};
      if (r.addresses) {
        for (const auto& a : *r.addresses) {
          if (auto p = component::iface::PrefixOf(a); p.IsValid()) i.prefixes.push_back(p);
        }
      }
      out.push_back(std::move(i));
    }
    return out;
  };
  s.interface_name = option_.basic.interface_name;
  // Sockets are shared only when no dialer proxy is set.
  s.shared_sockets = option_.basic.dialer_proxy.empty();
  s.primary_port = option_.primary_port;
  s.secondary_port = option_.secondary_port;
  s.fallback_mode = option_.tcp_fallback_mode;
  s.relay = option_.tcp_fallback_relay;
  // The log callback captures a copy of the name and not this, so it does not depend on the
  // outbound's lifetime.
  const std::string name = option_.name;
  s.log = [name](bool info, const std::string& m) {
    if (info) log::Infoln("[ZeroTier](%s) %s", name, m);
    else log::Debugln("[ZeroTier](%s) %s", name, m);
  };
  return s;
}

// Checks the options one by one and returns the first error. Defaults and canonical forms are
// written back into opt, so later code reads them from option_. No directory is created and no
// node is started here; both wait for StartLocked.
Result<std::shared_ptr<ZeroTier>> NewZeroTierWith(ZeroTierOption opt, EnvironmentPtr env, zt::LibraryPtr lib) {
  env = RequireEnvironment(std::move(env), "zerotier outbound");
  if (!env->paths) return Fail("zerotier outbound: the engine's home directory is not known");
  const auto& paths = *env->paths;
  // 1. The network identifier.
  auto nwid = zt::ParseNetworkID(opt.network);
  if (!nwid) return Fail(nwid.error());
  // 2, 3. MTUs.
  if (opt.mtu != 0 && (opt.mtu < 1280 || opt.mtu > 10000))
    return Fail(Errorf("ZeroTier MTU must be between %d and %d", 1280, 10000));
  if (opt.physical_mtu != 0 && (opt.physical_mtu < 510 || opt.physical_mtu > 10324))
    return Fail(Errorf("ZeroTier physical MTU must be between %d and %d", 510, 10324));
  // 4. The planet file: read here, parsed by the library.
  std::optional<zt::Planet> planet;
  // Set when the library cannot parse planets at all. The refusal is held back to the end, so a
  // mistake in a later option is reported in its place.
  bool planet_unjudged = false;
  if (!opt.planet.empty()) {
    const std::string path = paths.Resolve(opt.planet);
    if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets failbit without eofbit and is reported here. An empty file passes and
    // reaches the parser as zero bytes.
    if (!in && !in.eof())
      return Fail(Errorf("read ZeroTier planet: %w", Error::New(Errorf("open %s: %s", path, std::strerror(errno)).Text())));
    auto p = lib->ParsePlanet(bytes);
    if (!p && Is(p.error(), zt::ErrNodeUnavailable())) planet_unjudged = true;  // refused at the end
    else if (!p) return Fail(Errorf("parse ZeroTier planet: %w", p.error()));
    else planet = std::move(*p);
    opt.planet = path;
  }
  // 5. Moons.
  std::vector<zt::Orbit> orbits;
  // Holds the parsed world numbers, so duplicates are found by value and not by how they were
  // written.
  std::set<uint64_t> worlds;
  for (const auto& o : opt.orbit) {
    auto r = zt::ParseOrbit(o.world, o.seed);
    if (!r) return Fail(r.error());
    if (!worlds.insert(r->world).second) return Fail(Errorf("duplicate ZeroTier orbit world %016x", r->world));
    orbits.push_back(*r);
  }
  // 6. Fallback mode, canonical word.
  auto mode = zt::ParseFallbackMode(opt.tcp_fallback_mode);
  if (!mode) return Fail(mode.error());
  opt.tcp_fallback_mode = std::string(zt::FallbackModeWord(*mode));
  // 7. IP stack.
  opt.ip_stack.Normalize();
  if (auto s = opt.ip_stack.Validate(); !s) return Fail(s.error());
  // 8. Relay.
  if (opt.tcp_fallback_relay.empty()) opt.tcp_fallback_relay = kZeroTierDefaultRelay;
  // 9, 10. Remote tracing.
  uint64_t trace = 0;
  if (!opt.remote_trace_target.empty()) {
    auto t = zt::ParseNodeAddress(opt.remote_trace_target);
    // A node address has 40 bits, so the shift leaves its first byte: ff12345678 gives 0xff and is
    // refused, and so is zero. Without a target, trace stays 0.
    if (!t || *t == 0 || (*t >> 32) == 0xff) return Fail("ZeroTier remote trace target must be a 10-digit node ID");
    trace = *t;
  }
  if (opt.remote_trace_level > 30) return Fail(Errorf("ZeroTier remote trace level must be between %d and %d", 0, 30));
  // 11. The servers that resolve names inside the network (the list is not read without it).
  std::vector<dns::NameServer> servers;
  if (opt.remote_dns_resolve && !opt.dns.empty()) {
    auto parsed = ParseRemoteDNS(opt.dns);
    if (!parsed) return Fail(parsed.error());
    servers = std::move(*parsed);
  }
  // 12. The state directory: named, not created.
  if (opt.state_dir.empty()) opt.state_dir = ZeroTierDefaultStateDir(opt.network, opt.name);
  // The resolved path is what the store and StartLocked use; the safe-path check covers the
  // default name as well as a configured one.
  const std::string dir = paths.Resolve(opt.state_dir);
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));

  // 13. The outbound.
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, opt.network, constant::AdapterType::kZeroTier, opt.udp);
  base.tfo = base.mptcp = false;
  base.xudp = false;
  // Copied first because the call below needs the basic options and also moves opt, and the order
  // in which arguments are evaluated is not fixed.
  const BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<ZeroTier>(basic, std::move(base), env, std::move(opt));
  out->lib_ = std::move(lib);
  out->network_id_ = *nwid;
  out->planet_ = std::move(planet);
  out->orbits_ = std::move(orbits);
  out->trace_target_ = trace;
  out->state_dir_ = dir;
  // opt has been moved from by now, so the name comes from the stored options.
  out->store_ = std::make_shared<zt::StateFS>(dir, out->option_.name);
  out->dns_ = std::move(servers);
  // Parent of the runtime contexts. Cancelling it ends the background tasks, and it carries the
  // environment's clock.
  std::tie(out->ctx_, out->cancel_) = context::WithCancel(context::WithClock(context::Background(), env->Clock()));
  // Holds up to 2048 frames; when it is full, OnFrame drops and counts instead of waiting.
  out->frame_ch_ = std::make_shared<async::Channel<ZeroTier::InboundFrame>>(2048);
  // One slot is enough: the value only says that latest_ has changed, and the receiver reads
  // latest_ itself. Ten quick updates can thus end in a single apply of the newest.
  out->config_ch_ = std::make_shared<async::Channel<int>>(1);
  out->state_ch_ = std::make_shared<async::Latch>(1);
  // 14. The wire transport's own check.
  if (auto s = zt::CheckTransportSettings(out->WireSettings()); !s) {
    out->cancel_();
    return Fail(s.error());
  }
  if (planet_unjudged) {
    out->cancel_();
    return Fail(zt::ErrNodeUnavailable());
  }
  return out;
}

// Runs the options through the checks and always returns an error. A mistake in the options is
// reported as itself; options that pass end in the node-unavailable error, and the outbound built
// on the way is closed.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption opt, EnvironmentPtr env) {
  auto lib = zt::Unavailable();
  auto out = NewZeroTierWith(std::move(opt), std::move(env), lib);
  if (!out && !Is(out.error(), zt::ErrNodeUnavailable())) return out;
  if (out) (void)(*out)->Close();
  return Fail(Errorf("proxy type zerotier: %w", zt::ErrNodeUnavailable()));
}

// ---- state of the network side ----

void ZeroTier::SignalLocked() {
  // Wakes the waiters by releasing the current latch. A latch fires only once, so a fresh one is
  // installed first for whoever waits next. The caller must hold state_mu_ exclusively.
  auto old = std::exchange(state_ch_, std::make_shared<async::Latch>(1));
  old->CountDown();
}

ZeroTier::State ZeroTier::CurrentState() const {
  std::shared_lock lk(state_mu_);
  // Closed is tested first because Close also clears runtime_, which would otherwise read as idle.
  // With a device, an error means degraded; without one, it means failed. Waiting covers both a
  // first configuration and a pending login, since neither sets network_err_.
  if (closed_.load()) return State::kClosed;
  if (!runtime_) return State::kIdle;
  if (tun_) return network_err_ ? State::kDegraded : State::kReady;
  return network_err_ ? State::kFailed : State::kWaiting;
}

uint64_t ZeroTier::Generation() const {
  std::shared_lock lk(state_mu_);
  return generation_;
}

Error ZeroTier::NetworkError() const {
  std::shared_lock lk(state_mu_);
  return network_err_;
}

ipstack::StackPtr ZeroTier::Device() const {
  std::shared_lock lk(state_mu_);
  return tun_;
}

uint64_t ZeroTier::NodeAddress() const {
  std::shared_lock lk(state_mu_);
  // Returns 0 while no runtime is published.
  return runtime_ ? runtime_->node_address : 0;
}

dns::ResolverPtr ZeroTier::OwnResolver() const {
  std::shared_lock lk(state_mu_);
  return resolver_.dns;
}

// ---- start ----

Task<Status> ZeroTier::Start() {
  // Held exclusively so that two first dials cannot each create a node. The second one finds
  // runtime_ set in StartLocked and returns at once.
  auto g = co_await op_.Write();
  if (!g.Owns()) co_return Fail(context::Canceled());
  co_return co_await StartLocked();
}

// The caller must hold op_ for writing. The node is created, published as runtime_, and only then
// put on the wire and joined to the network. Success means that the node runs, not that a
// configuration has arrived; EnsureStarted waits for that.
Task<Status> ZeroTier::StartLocked() {
  if (closed_.load() || ctx_.Err()) co_return Fail(ErrZeroTierClosed());
  {
    std::shared_lock lk(state_mu_);
    if (runtime_) co_return Ok();
  }
  if (auto s = MakeDirs0700(state_dir_); !s) co_return s;
  auto wire = lib_->NewTransport(WireSettings());
  if (!wire) co_return Fail(wire.error());

  auto rt = std::make_shared<Runtime>();
  rt->ex = co_await boost::asio::this_coro::executor;
  rt->wire = *wire;
  std::tie(rt->ctx, rt->cancel) = context::WithCancel(ctx_);
  std::weak_ptr<ZeroTier> w = SelfZ();
  // The callbacks are stored in the node, and the runtime owns the node. Strong pointers here
  // would form a cycle that keeps both alive, so each callback locks the weak ones and passes on
  // null if the runtime is gone.
  std::weak_ptr<Runtime> wrt = rt;
  zt::NodeSettings ns;
  ns.store = store_;
  ns.wire = *wire;
  ns.planet = planet_;
  ns.on_event = [w, wrt](const zt::NodeEvent& e) {
    if (auto z = w.lock()) z->HandleNodeEvent(wrt.lock(), e);
  };
  ns.on_config = [w, wrt](const zt::NetworkConfig& c) {
    if (auto z = w.lock()) z->EnqueueNetworkConfig(wrt.lock(), c);
  };
  ns.on_frame = [w, wrt](zt::Frame f) {
    if (auto z = w.lock()) z->OnFrame(wrt.lock(), std::move(f));
  };
  auto wire_ptr = *wire;
  ns.direct_paths = [wire_ptr] { return wire_ptr->DirectPaths(); };
  ns.physical_mtu = option_.physical_mtu;
  ns.low_bandwidth = option_.low_bandwidth;
  ns.encrypted_hello = option_.encrypted_hello;
  ns.trace_target = trace_target_;
  ns.trace_level = option_.remote_trace_level;
  auto node = lib_->NewNode(std::move(ns));
  if (!node) {
    // The runtime is not published yet and has no tasks, so cancelling it and closing the
    // transport is all the cleanup there is.
    rt->cancel();
    wire_ptr->Close();
    co_return Fail(node.error());
  }
  rt->node_address = (*node)->Address();
  rt->link = lib_->NewIPLink(network_id_, *node, Env().Clock());
  rt->SetNode(*node);

  {
    std::unique_lock lk(state_mu_);
    // Close does not take op_, so it may have run while the node was being created. It could not
    // see this runtime, which is why the runtime is closed here and not published.
    if (closed_.load() || ctx_.Err()) {
      lk.unlock();
      CloseRuntime(rt, nullptr);
      co_return Fail(ErrZeroTierClosed());
    }
    // Published before the transport starts and the network is joined, because event and
    // configuration callbacks drop anything whose runtime is not runtime_. Joining first could
    // lose the first configuration.
    runtime_ = rt;
    config_.reset();
    latest_.reset();
    retry_latest_ = false;
    network_err_ = Error();
    logged_failure_.clear();
    // Raised so that work still holding a snapshot from an earlier runtime finds itself stale.
    ++generation_;
    SignalLocked();
  }
  auto fail = [&](Error e) -> Status {
    WithdrawRuntime(rt);
    return Fail(std::move(e));
  };
  if (auto s = wire_ptr->Start(rt->ctx, *node); !s) co_return fail(s.error());
  for (const auto& o : orbits_) {
    if (auto s = (*node)->Orbit(o.world, o.seed); !s)
      co_return fail(Errorf("orbit ZeroTier world %016x: %w", o.world, s.error()));
  }
  if (auto s = (*node)->Join(network_id_); !s) co_return fail(s.error());

  // These two loops serve the outbound, not one runtime. They run on ctx_ and the outbound's
  // channels, so they carry on over an identity restart and must not be spawned a second time.
  if (!background_started_) {
    background_started_ = true;
    runtime::Spawn(rt->ex, RunNetworkConfig(w, ctx_, config_ch_), "zerotier-config");
    runtime::Spawn(rt->ex, RunInboundFrames(w, ctx_, frame_ch_), "zerotier-frames");
  }
  // One count for each of the two tasks below. CloseRuntime waits for both before it closes the
  // node.
  rt->workers = std::make_shared<async::Latch>(2);
  // Captures nothing on purpose: parameters are kept in the coroutine's own frame, while captures
  // would vanish with the lambda object when this function returns.
  auto run_node = [](zt::NodePtr n, context::Context c, std::shared_ptr<async::Latch> l) -> Task<void> {
    co_await n->Run(c);
    l->CountDown();
  };
  auto run_link = [](zt::IPLinkPtr k, context::Context c, std::shared_ptr<async::Latch> l) -> Task<void> {
    // Counts down even without a link, as otherwise the wait in CloseRuntime would never end.
    if (k) co_await k->Run(c);
    l->CountDown();
  };
  runtime::Spawn(rt->ex, run_node(*node, rt->ctx, rt->workers), "zerotier-node");
  runtime::Spawn(rt->ex, run_link(rt->link, rt->ctx, rt->workers), "zerotier-link");
  co_return Ok();
}

// Undoes the publication after a failed start step. With runtime_ empty again, the next dial makes
// a new node.
void ZeroTier::WithdrawRuntime(const RuntimePtr& rt) {
  {
    std::unique_lock lk(state_mu_);
    if (runtime_ == rt) runtime_.reset();
  }
  CloseRuntime(rt, nullptr);
}

// Cancels the context and closes the transport at once, but closes the node and the device only
// after the periodic tasks have ended. The caller must already have taken the runtime out of
// runtime_, or never have put it there.
void ZeroTier::CloseRuntime(const RuntimePtr& rt, ipstack::StackPtr device) {
  rt->cancel();
  rt->wire->Close();
  // Holds the runtime and the device strongly, so both live until the delayed close has run.
  auto finish = [rt, device] {
    if (auto n = rt->Node()) n->Close();
    if (device) (void)device->Close();
  };
  // No workers means that the start failed before the tasks were spawned; a released latch means
  // that they have ended. Either way there is nothing to wait for.
  if (!rt->workers || rt->workers->Released()) {
    finish();
    return;
  }
  // The periodic tasks end with the runtime's context; the node closes after them.
  auto wait = [](std::shared_ptr<async::Latch> l, std::function<void()> f) -> Task<void> {
    (void)co_await l->Wait();
    f();
  };
  runtime::Spawn(rt->ex, wait(rt->workers, finish), "zerotier-runtime-close");
}

// Starts the node if needed, gives a broken or missing network one retry, and then loops until it
// sees a device or an error. The caller's ctx bounds the start and the waiting on the latch.
Task<Status> ZeroTier::EnsureStarted(const context::Context& ctx) {
  auto start = Start();
  if (auto s = co_await context::Run(ctx, std::move(start)); !s) co_return s;
  co_await RetryNetwork();
  for (;;) {
    Error err;
    std::shared_ptr<async::Latch> ch;
    bool device;
    {
      std::shared_lock lk(state_mu_);
      err = network_err_;
      // The latch is read under the same lock as the state. A change after this point releases
      // this very latch, so the wait below cannot miss it.
      ch = state_ch_;
      device = tun_ != nullptr;
    }
    if (device && err) co_return Fail(err);
    if (device) co_return Ok();
    // With neither a device nor an error the loop waits. This is the case before the first
    // configuration and while a login is pending.
    if (err) co_return Fail(err);
    if (ctx_.Err()) co_return Fail(ErrZeroTierClosed());
    auto wait = ch->Wait();
    waiting_dials_.fetch_add(1);
    auto r = co_await context::Run(ctx, std::move(wait));
    waiting_dials_.fetch_sub(1);
    // Tested before r so that a dial ended by closing gets the closed error, not whatever the wait
    // returned.
    if (ctx_.Err()) co_return Fail(ErrZeroTierClosed());
    if (!r) co_return r;
  }
}

// Returns the link and device to use for an address, or the reason why there is none. Holding op_
// for reading keeps applies and restarts out, so the link is checked against the configuration
// that belongs to the device.
Task<Result<ZeroTier::StackChoice>> ZeroTier::StackFor(const netip::Addr& ip) {
  auto g = co_await op_.Read();
  if (!g.Owns()) co_return Fail(context::Canceled());
  RuntimePtr rt;
  ipstack::StackPtr dev;
  Error err;
  {
    std::shared_lock lk(state_mu_);
    rt = runtime_;
    dev = tun_;
    err = network_err_;
  }
  if (!rt) co_return Fail("ZeroTier core is not ready");
  if (err) co_return Fail(err);
  if (!dev) co_return Fail("ZeroTier stack is not ready");
  if (auto s = rt->link->CheckDestination(ip); !s) co_return Fail(s.error());
  {
    std::shared_lock lk(state_mu_);
    // op_ does not hold back InvalidateNetwork, InvalidateDevice or Close, which take only
    // state_mu_. Any of them may have run during the check, so the snapshot is compared once more.
    if (runtime_ != rt || tun_ != dev || network_err_)
      co_return Fail("ZeroTier stack changed while validating destination");
  }
  co_return StackChoice{rt->link, dev};
}

// ---- dials ----

// A name is resolved here when the destination has no IP, or always when the network has a
// resolver of its own: the name is then looked up inside the network, whatever the engine made
// of it.
bool ZeroTier::ByName(const constant::Metadata& m, const dialer::ResolverPtr& own) const {
  return !m.host.empty() && (!m.dst_ip.IsValid() || own);
}

dialer::ResolverPtr ZeroTier::DialResolver() const {
  std::shared_lock lk(state_mu_);
  return resolver_.for_dial;
}

// Writes the address into m, so callers pass their own copy of the metadata. The network's own
// resolver is used if there is one, else the engine's default.
Task<Status> ZeroTier::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  auto own = DialResolver();
  if (ByName(m, own)) {
    if (!own) own = Env().default_resolver;
    auto r = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), own);
    if (!r) co_return Fail(Errorf("can't resolve ip: %w", r.error()));
    m.dst_ip = *r;
  }
  co_return Ok();
}

// The order matters: EnsureStarted first, since applying a configuration is what installs the
// resolver and the device, then the name lookup, then StackFor with the final address.
Task<Result<constant::ConnPtr>> ZeroTier::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // Keeps the outbound alive while this coroutine is suspended.
  auto self = SelfZ();
  if (auto s = co_await EnsureStarted(ctx); !s) co_return Fail(s.error());
  netip::Addr ip = m.dst_ip;
  auto own = DialResolver();
  if (ByName(m, own) || !ip.IsValid()) {
    if (!own) own = Env().default_resolver;
    auto r = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), own);
    if (!r) co_return Fail(r.error());
    ip = *r;
  }
  // StackFor and the stack get plain IPv4 in place of the mapped form.
  ip = ip.Unmap();
  auto choice = co_await StackFor(ip);
  if (!choice) co_return Fail(choice.error());
  auto op = choice->device->DialTCP(netip::AddrPort(ip, m.dst_port));
  auto c = co_await context::Run(ctx, std::move(op));
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> ZeroTier::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  auto self = SelfZ();
  if (auto s = co_await EnsureStarted(ctx); !s) co_return Fail(s.error());
  // m is const and ResolveUDP stores the resolved address, so it works on a copy.
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto choice = co_await StackFor(meta.dst_ip.Unmap());
  if (!choice) co_return Fail(choice.error());
  auto pc = choice->device->ListenUDP(0);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  // The socket is tied to the device that opened it; the wrapper repeats the StackFor check on
  // each send, because one socket can send to many destinations.
  auto guarded = std::make_shared<GuardedPacketConn>(std::move(*pc), self, *choice);
  co_return NewPacketConn(std::move(guarded), self);
}

// ---- Close ----

Status ZeroTier::Close() {
  // Cancelling comes before the lock, so running work starts to end at once. op_ is not taken
  // here, because a start or an apply could hold it for long.
  if (cancel_) cancel_();
  RuntimePtr rt;
  ipstack::StackPtr dev;
  RemoteResolver names;  // released after the lock
  {
    std::unique_lock lk(state_mu_);
    // Only the first call goes on to take the runtime, device and resolver; later calls return
    // success.
    if (closed_.exchange(true)) return Ok();
    rt = std::exchange(runtime_, nullptr);
    dev = std::exchange(tun_, nullptr);
    names = std::exchange(resolver_, {});
    config_.reset();
    latest_.reset();
    retry_latest_ = false;
    // Set before the signal, so woken dials find the closed error and do not wait again.
    network_err_ = ErrZeroTierClosed();
    logged_failure_.clear();
    ++generation_;
    if (state_ch_) SignalLocked();
  }
  if (frame_ch_) frame_ch_->Close();
  if (config_ch_) config_ch_->Close();
  // Work that holds op_ (an apply, a start) sees the cancelled context or a stale snapshot and
  // ends; closing the transport first makes it end sooner. The node itself closes once the
  // runtime's periodic tasks are done.
  if (rt) CloseRuntime(rt, std::move(dev));
  else if (dev) (void)dev->Close();
  return Ok();
}

// ---- node events ----

bool ZeroTier::AcceptNodeEvent(const RuntimePtr& rt, const zt::NodeEvent& e) {
  // Accepted without looking at the runtime, because it is only logged and can arrive after Close
  // has cleared runtime_.
  if (e.kind == int(zt::EventKind::kNodeDown)) return true;
  if (ctx_.Err() || !rt) return false;
  auto node = rt->Node();
  // While the node is still being created there is nothing to match against and runtime_ is not
  // set yet, so the event is let through.
  if (!node) return true;
  {
    std::shared_lock lk(state_mu_);
    if (runtime_ != rt) return false;
  }
  return node->EventMatches(e);
}

// Logs node events and turns network failures into a call of InvalidateNetwork. That call returns
// false for a failure already reported or a runtime no longer current, so a repeated refusal gives
// one warning.
void ZeroTier::HandleNodeEvent(const RuntimePtr& rt, const zt::NodeEvent& e) {
  if (!AcceptNodeEvent(rt, e)) return;
  const std::string& n = option_.name;
  const bool adhoc = zt::IsAdHoc(e.network);
  const std::string node = zt::NodeAddressText(e.node);
  const std::string peer = zt::NodeAddressText(e.peer);
  switch (static_cast<zt::EventKind>(e.kind)) {
    case zt::EventKind::kNodeUp:
      if (zt::IsAdHoc(network_id_)) log::Infoln("[ZeroTier](%s) node %s initialized", n, node);
      else log::Infoln("[ZeroTier](%s) node %s initialized; authorize this ID on network %016x", n, node, network_id_);
      break;
    case zt::EventKind::kNodeOnline:
      log::Infoln("[ZeroTier](%s) node %s is online via %s", n, node, Endpoint(e.endpoint));
      break;
    case zt::EventKind::kNodeOffline: log::Warnln("[ZeroTier](%s) node %s is offline", n, node); break;
    case zt::EventKind::kNodeDown: log::Debugln("[ZeroTier](%s) node %s shut down", n, node); break;
    case zt::EventKind::kIdentityCollision: {
      if (!rt) break;
      auto self = SelfZ();
      const uint64_t addr = e.node;
      auto task = [](std::shared_ptr<ZeroTier> z, RuntimePtr r, uint64_t a) -> Task<void> {
        co_await z->RecoverIdentityCollision(std::move(r), a);
      };
      // Recovery runs as its own task: it waits for op_ and closes the node, and this code runs
      // inside one of that node's callbacks.
      runtime::Spawn(rt->ex, task(self, rt, addr), "zerotier-identity");
      break;
    }
    case zt::EventKind::kConfigPending:
      log::Debugln("[ZeroTier](%s) requesting configuration for network %016x", n, e.network);
      break;
    case zt::EventKind::kConfigReady:
      if (!ClearLoggedNetworkFailure(rt)) break;
      if (adhoc) log::Infoln("[ZeroTier](%s) network %016x ad-hoc configuration created", n, e.network);
      else log::Infoln("[ZeroTier](%s) network %016x controller configuration accepted", n, e.network);
      break;
    case zt::EventKind::kConfigChanged:
      if (!ClearLoggedNetworkFailure(rt)) break;
      if (adhoc) log::Debugln("[ZeroTier](%s) network %016x ad-hoc configuration refresh accepted", n, e.network);
      else log::Debugln("[ZeroTier](%s) network %016x controller configuration update accepted", n, e.network);
      break;
    case zt::EventKind::kAccessDenied:
      if (InvalidateNetwork(rt, Error::New("ZeroTier network access denied"), ""))
        log::Warnln("[ZeroTier](%s) network %016x access denied", n, e.network);
      break;
    case zt::EventKind::kNotFound: {
      Error err = Error::New(adhoc ? "unsupported ZeroTier ad-hoc network ID"
                                   : "ZeroTier network not found or controller unsupported");
      if (InvalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier](%s) network %016x: %v", n, e.network, err.Text());
      break;
    }
    case zt::EventKind::kAuthenticationRequired: {
      auto node_ptr = rt ? rt->Node() : nullptr;
      // The login page comes from the node. Without a runtime or a node, the closed error stands
      // in for it and becomes the cause reported below.
      auto url = node_ptr ? node_ptr->LoginURL(e.auth_info) : Result<std::string>(Fail(ErrZeroTierClosed()));
      if (url && !url->empty()) {
        // The URL is passed without an error, so network_err_ stays empty and dials wait for the
        // login to finish. Without a URL the branch below sets an error and dials fail.
        if (InvalidateNetwork(rt, Error(), *url))
          log::Infoln("[ZeroTier](%s) network %016x authentication required; complete login at %s", n, e.network, *url);
      } else {
        Error cause = url ? Error::New("no login URL") : url.error();
        Error err = Errorf("ZeroTier network authentication required: %w", cause);
        if (InvalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier](%s) network %016x: %v", n, e.network, err.Text());
      }
      break;
    }
    case zt::EventKind::kNetworkLeft:
      if (InvalidateNetwork(rt, Error::New("ZeroTier network was left"), ""))
        log::Warnln("[ZeroTier](%s) network %016x was left", n, e.network);
      break;
    case zt::EventKind::kPeerIdentityLearned:
      if (e.role != zt::PeerRole::kLeaf) log::Debugln("[ZeroTier](%s) loaded %s root identity %s", n, zt::RoleWord(e.role), peer);
      else log::Debugln("[ZeroTier](%s) loaded peer identity %s", n, peer);
      break;
    case zt::EventKind::kPeerPathLearned:
      if (e.role != zt::PeerRole::kLeaf)
        log::Debugln("[ZeroTier](%s) %s root %s authenticated path %s", n, zt::RoleWord(e.role), peer, Endpoint(e.endpoint));
      else log::Debugln("[ZeroTier](%s) peer %s authenticated path %s", n, peer, Endpoint(e.endpoint));
      break;
    case zt::EventKind::kPeerRouteChanged:
      if (e.route == int(zt::PeerRoute::kDirect) && !e.endpoint)
        log::Debugln("[ZeroTier](%s) peer %s selected %d direct paths", n, peer, e.path_count);
      else if (e.route == int(zt::PeerRoute::kDirect))
        log::Debugln("[ZeroTier](%s) peer %s selected direct route via %s", n, peer, Endpoint(e.endpoint));
      else if (e.route == int(zt::PeerRoute::kRelayed))
        log::Debugln("[ZeroTier](%s) peer %s selected upstream relay route", n, peer);
      else log::Debugln("[ZeroTier](%s) peer %s selected unknown route %d", n, peer, e.route);
      break;
    case zt::EventKind::kLocalSurfaceChanged:
      log::Debugln("[ZeroTier](%s) external surface changed %s -> %s after report from %s root %s; revalidating %d paths",
                   n, Endpoint(e.previous), Endpoint(e.endpoint), zt::RoleWord(e.role),
                   zt::NodeAddressText(e.reporter), e.path_count);
      break;
    default: log::Debugln("[ZeroTier](%s) ignored unknown node event %d", n, e.kind); break;
  }
}

// Takes away the device, the resolver and the latest configuration, and records why. Returns true
// only if this failure differs from the last one logged. A null rt stands for whichever runtime is
// current. config_ is left alone, but with no device the next apply builds a new stack anyway.
bool ZeroTier::InvalidateNetwork(const RuntimePtr& rt, const Error& err, const std::string& url) {
  ipstack::StackPtr dev;
  RuntimePtr cur;
  RemoteResolver names;  // released after the lock
  bool fresh;
  {
    std::unique_lock lk(state_mu_);
    if (ctx_.Err() || (rt && rt != runtime_)) return false;
    cur = runtime_;
    dev = std::exchange(tun_, nullptr);
    names = std::exchange(resolver_, {});
    latest_.reset();
    // The key for spotting repeats. The URL is part of it, so a new login address is logged again
    // while the same one is not.
    const std::string text = !url.empty() ? "authentication-required:" + url : err ? err.Text() : std::string();
    fresh = text != logged_failure_;
    if (fresh) logged_failure_ = text;
    // Makes an apply that is under way fail its next check, so it cannot install a device for a
    // network that was just refused.
    ++generation_;
    network_err_ = url.empty() ? err : Error();
    retry_latest_ = false;
    SignalLocked();
  }
  if (dev) CloseDeviceLater(cur ? cur : rt, std::move(dev));
  return fresh;
}

// Drops a device whose reads or writes failed, but only if it is still the installed one; a late
// error from a replaced device changes nothing. The generation is not raised, as an apply under
// way notices the change by comparing tun_ with its own snapshot.
bool ZeroTier::InvalidateDevice(const ipstack::StackPtr& dev, const Error& err) {
  RuntimePtr rt;
  RemoteResolver names;  // released after the lock
  {
    std::unique_lock lk(state_mu_);
    if (ctx_.Err() || !dev || dev != tun_) return false;
    tun_.reset();
    names = std::exchange(resolver_, {});
    network_err_ = err;
    // latest_ is kept, unlike in InvalidateNetwork, because the configuration was not at fault.
    // The next dial's RetryNetwork can then rebuild the stack from it.
    retry_latest_ = latest_.has_value();
    rt = runtime_;
    SignalLocked();
  }
  CloseDeviceLater(rt, dev);
  return true;
}

// Closes the device on a task of its own, since callers may be inside a node callback or that
// device's packet loop. Without a runtime there is no executor to use, so it is closed in place.
void ZeroTier::CloseDeviceLater(const RuntimePtr& rt, ipstack::StackPtr dev) {
  if (!rt) {
    (void)dev->Close();
    return;
  }
  auto task = [](ipstack::StackPtr d) -> Task<void> {
    (void)d->Close();
    co_return;
  };
  runtime::Spawn(rt->ex, task(std::move(dev)), "zerotier-device-close");
}

// Returns false for a runtime that is no longer current. Forgetting the text means that the same
// failure is logged again if it returns after a good configuration.
bool ZeroTier::ClearLoggedNetworkFailure(const RuntimePtr& rt) {
  std::unique_lock lk(state_mu_);
  if (!rt || rt != runtime_) return false;
  logged_failure_.clear();
  return true;
}

// ---- configurations ----

void ZeroTier::EnqueueNetworkConfig(const RuntimePtr& rt, const zt::NetworkConfig& c) {
  if (ctx_.Err() || !rt) return;
  auto node = rt->Node();
  if (!node) return;
  auto st = node->Query(network_id_);
  // The node is asked what it holds now, and a configuration that differs is dropped. This keeps a
  // late callback from putting an older configuration into latest_.
  if (!st.known || st.status != zt::NetworkStatus::kOk || !st.config || !(*st.config == c)) return;
  {
    std::unique_lock lk(state_mu_);
    if (ctx_.Err() || rt != runtime_) return;
    latest_ = c;
  }
  // Sent after latest_ is stored. If the slot is already taken the send fails without loss, since
  // the pending wake-up will read the new value.
  config_ch_->TrySend(1);
}

// The only reader of config_ch_. It holds the outbound just for the length of one pass, so a loop
// that waits for work does not keep it alive.
Task<void> ZeroTier::RunNetworkConfig(std::weak_ptr<ZeroTier> w, context::Context ctx,
                                      std::shared_ptr<async::Channel<int>> ch) {
  for (;;) {
    auto recv = ch->Receive();
    auto r = co_await context::Run(ctx, std::move(recv));
    if (!r) co_return;
    auto z = w.lock();
    if (!z) co_return;
    RuntimePtr rt;
    uint64_t gen;
    std::optional<zt::NetworkConfig> latest;
    {
      std::shared_lock lk(z->state_mu_);
      rt = z->runtime_;
      gen = z->generation_;
      latest = z->latest_;
    }
    // InvalidateNetwork or a restart may have cleared the configuration after the wake-up was
    // queued.
    if (!latest) continue;
    auto s = co_await z->ApplyNetworkConfig(rt, gen, *latest);
    // A stale result is not a failure: the state has moved on, and recording an error would spoil
    // the newer state.
    if (!s && !Is(s.error(), ErrZeroTierStale()) && z->RecordConfigFailure(rt, gen, s.error(), *latest))
      log::Errorln("[ZeroTier](%s) apply network configuration: %v", z->option_.name, s.error().Text());
  }
}

// True while a snapshot still describes the present. The generation alone would not do, because
// EnqueueNetworkConfig replaces latest_ without raising it. The caller must hold state_mu_.
bool ZeroTier::NetworkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation, const zt::NetworkConfig& c) const {
  return generation_ == generation && runtime_ == rt && latest_ && *latest_ == c;
}

// Stores the error only if the failed configuration is still the current one. A device that is
// already installed stays, which gives the degraded state, and retry_latest_ makes the next dial
// apply the configuration again.
bool ZeroTier::RecordConfigFailure(const RuntimePtr& rt, uint64_t generation, const Error& err,
                                   const zt::NetworkConfig& c) {
  std::unique_lock lk(state_mu_);
  if (ctx_.Err() || !NetworkConfigCurrentLocked(rt, generation, c)) return false;
  network_err_ = err;
  retry_latest_ = true;
  SignalLocked();
  return true;
}

// Prepares the resolver and, if needed, a new stack, gives the configuration to the link, and then
// installs everything in one step under the lock. Each exit before that step closes the new stack.
Task<Status> ZeroTier::ApplyNetworkConfig(RuntimePtr snap_rt, uint64_t generation, zt::NetworkConfig c) {
  auto g = co_await op_.Write();
  if (!g.Owns() || ctx_.Err()) co_return Fail(ErrZeroTierClosed());
  RuntimePtr rt;
  ipstack::StackPtr dev;
  std::optional<zt::NetworkConfig> cur;
  {
    std::shared_lock lk(state_mu_);
    rt = runtime_;
    if (!NetworkConfigCurrentLocked(snap_rt, generation, c)) co_return Fail(ErrZeroTierStale());
    dev = tun_;
    cur = config_;
  }
  if (!rt) co_return Fail("ZeroTier core is not started");
  if (c.addresses.empty()) co_return Fail("ZeroTier controller assigned no managed addresses");
  auto names = ResolverFor(c);
  if (!names) co_return Fail(names.error());
  const uint32_t mtu = ZeroTierEffectiveMTU(c.mtu, option_.mtu);
  // The stack is rebuilt only if its addresses or effective MTU change. New routes or reordered
  // addresses keep it, and open connections with it. With an mtu option of 1400, a controller
  // change from 2800 to 3000 gives 1400 both times and keeps it too.
  const bool need = !dev || !cur || !SamePrefixes(cur->addresses, c.addresses) ||
                    ZeroTierEffectiveMTU(cur->mtu, option_.mtu) != mtu;
  ipstack::StackPtr made;
  auto drop_made = [&] {
    if (made) (void)made->Close();
  };
  if (need) {
    auto st = NewIPStack(rt->ex, option_.ip_stack, c.addresses, mtu, Env().Clock());
    if (!st) co_return Fail(Errorf("create ZeroTier stack device: %w", st.error()));
    made = *st;
    if (ctx_.Err()) {
      drop_made();
      co_return Fail(ErrZeroTierClosed());
    }
  }
  {
    std::shared_lock lk(state_mu_);
    // Checked again after the stack was built, while the link is still untouched and giving up
    // costs only the new stack.
    if (tun_ != dev || !NetworkConfigCurrentLocked(snap_rt, generation, c)) {
      lk.unlock();
      drop_made();
      co_return Fail(ErrZeroTierStale());
    }
  }
  zt::NetworkConfig applied = c;
  // The link gets the effective MTU, while config_ keeps the controller's value; the effective one
  // is worked out again whenever two configurations are compared.
  applied.mtu = mtu;
  if (auto s = rt->link->Apply(applied); !s) {
    drop_made();
    co_return s;
  }
  ipstack::StackPtr use = need ? made : dev;
  {
    std::unique_lock lk(state_mu_);
    // Node callbacks and Close can change the state even while op_ is held. By now the link has
    // the new configuration, so the previous one, if there was one, is put back with its effective
    // MTU before giving up.
    if (tun_ != dev || !NetworkConfigCurrentLocked(snap_rt, generation, c)) {
      lk.unlock();
      if (cur && cur->network == network_id_ && !cur->addresses.empty()) {
        zt::NetworkConfig back = *cur;
        back.mtu = ZeroTierEffectiveMTU(cur->mtu, option_.mtu);
        if (auto s = rt->link->Apply(back); !s)
          log::Warnln("[ZeroTier](%s) restore IP link after stale configuration: %v", option_.name, s.error().Text());
      }
      drop_made();
      co_return Fail(ErrZeroTierStale());
    }
    config_ = c;
    tun_ = use;
    std::swap(resolver_, *names);  // the previous one is released after the lock
    network_err_ = Error();
    retry_latest_ = false;
    // Ends other passes with the same snapshot as stale, such as a RetryNetwork that was waiting
    // for op_, so they do not apply the configuration twice.
    ++generation_;
    SignalLocked();
  }
  if (need) {
    // Spawned only after tun_ is set, because RunStackPackets stops when its device is not the
    // installed one.
    runtime::Spawn(rt->ex, RunStackPackets(SelfZ(), rt, made), "zerotier-stack");
    // Closed after the switch: the old device's loop then gets a read error, which
    // InvalidateDevice ignores because tun_ is already the new one.
    if (dev) (void)dev->Close();
    log::Infoln("[ZeroTier](%s) %s network %016x (%s), addresses=%v routes=%v mtu=%d", option_.name,
                dev ? "updated" : "joined", c.network, c.name, PrefixList(c.addresses), RouteList(c.routes), mtu);
  }
  co_return Ok();
}

// The resolver of a configuration: none without remote-dns-resolve; the `dns` servers, else the
// controller's (a port of 0 meaning none given); none when neither lists one. IPv6 answers are
// used only when an assigned address is IPv6.
Result<RemoteResolver> ZeroTier::ResolverFor(const zt::NetworkConfig& c) {
  if (!option_.remote_dns_resolve) return RemoteResolver{};
  std::vector<dns::NameServer> servers = dns_;
  if (servers.empty() && !c.dns.empty()) {
    std::vector<std::string> texts;
    for (const auto& a : c.dns) {
      const netip::Addr ip = a.addr();
      texts.push_back(a.port() == 0 ? ip.String() : a.String());
    }
    auto parsed = ParseRemoteDNS(texts);
    if (!parsed) return Fail(Errorf("parse ZeroTier controller DNS servers: %w", parsed.error()));
    servers = std::move(*parsed);
  }
  if (servers.empty()) return RemoteResolver{};
  return NewRemoteResolver(std::move(servers), weak_from_this(), AnyIPv6(c.addresses), env_);
}

// Runs on each dial but does nothing while a device works without an error. Otherwise it first
// applies the kept configuration again if the last attempt failed locally, and if that does not
// help, asks the node for a fresh one.
Task<void> ZeroTier::RetryNetwork() {
  RuntimePtr rt;
  bool reapply, have;
  std::optional<zt::NetworkConfig> latest;
  uint64_t gen;
  {
    std::unique_lock lk(state_mu_);
    // retrying_ lets one dial at a time do this. The others return and wait on the latch in
    // EnsureStarted.
    if (ctx_.Err() || (tun_ && !network_err_) || retrying_) co_return;
    retrying_ = true;
    // Cleared so that dials wait for the outcome of this attempt and do not fail on the old error.
    network_err_ = Error();
    reapply = retry_latest_ && latest_.has_value();
    have = latest_.has_value();
    latest = latest_;
    rt = runtime_;
    gen = generation_;
  }
  // Resets the flag on every way out, including when the coroutine is destroyed while suspended; a
  // flag left set would stop all later retries.
  struct ClearRetrying {
    ZeroTier* z;
    ~ClearRetrying() {
      std::unique_lock lk(z->state_mu_);
      z->retrying_ = false;
    }
  } clear{this};
  if (reapply) {
    auto s = co_await ApplyNetworkConfig(rt, gen, *latest);
    if (s) co_return;
    // Recording the error does not raise the generation, so gen still matches below if nothing
    // else has changed.
    if (!Is(s.error(), ErrZeroTierStale())) RecordConfigFailure(rt, gen, s.error(), *latest);
  }
  if (!rt) co_return;
  auto node = rt->Node();
  if (!node) co_return;
  const bool known = node->Query(network_id_).known;
  const char* action = known ? "refresh network configuration" : "rejoin network";
  // A network the node knows is refreshed; one it does not know, for example after it was left, is
  // joined again.
  auto s = known ? node->Refresh(network_id_) : node->Join(network_id_);
  if (s) co_return;
  bool logged = false;
  {
    std::unique_lock lk(state_mu_);
    // The error is stored only if nothing has changed since the snapshot. A configuration that
    // arrived meanwhile is better news than this failure and must not be hidden by it.
    if (!ctx_.Err() && generation_ == gen && runtime_ == rt && latest_.has_value() == have &&
        (!have || *latest_ == *latest)) {
      network_err_ = Errorf("%s: %w", action, s.error());
      retry_latest_ = retry_latest_ && latest_.has_value();
      SignalLocked();
      logged = true;
    }
  }
  if (logged && reapply)
    log::Debugln("[ZeroTier](%s) %s after local apply failure: %v", option_.name, action, s.error().Text());
  else if (logged)
    log::Debugln("[ZeroTier](%s) %s: %v", option_.name, action, s.error().Text());
}

// ---- identity collision ----

Task<void> ZeroTier::RecoverIdentityCollision(RuntimePtr rt, uint64_t address) {
  // Held through the whole recovery, so no other start, apply or packet work comes between the
  // teardown and StartLocked, which relies on the caller's lock.
  auto g = co_await op_.Write();
  if (!g.Owns() || closed_.load() || ctx_.Err()) co_return;
  ipstack::StackPtr dev;
  RemoteResolver names;  // released after the lock
  {
    std::unique_lock lk(state_mu_);
    // Several events may report the same collision. The first replaces the runtime, and the others
    // find a different one here and stop.
    if (runtime_ != rt || rt->node_address != address) co_return;
    dev = std::exchange(tun_, nullptr);
    names = std::exchange(resolver_, {});
    runtime_.reset();
    config_.reset();
    latest_.reset();
    retry_latest_ = false;
    network_err_ = Error();
    logged_failure_.clear();
    ++generation_;
    SignalLocked();
  }
  CloseRuntime(rt, std::move(dev));
  // Done before the restart because the new node is created on the same store. If it fails, the
  // restart is tried all the same.
  if (auto s = lib_->RotateIdentity(*store_); !s)
    log::Warnln("[ZeroTier](%s) unable to rotate collided identity: %v", option_.name, s.error().Text());
  log::Warnln("[ZeroTier](%s) node %s has an identity collision; generating a new identity", option_.name,
              zt::NodeAddressText(address));
  auto s = co_await StartLocked();
  if (!s && !Is(s.error(), ErrZeroTierClosed())) {
    log::Errorln("[ZeroTier](%s) restart after identity collision: %v", option_.name, s.error().Text());
    // The failed start left no runtime, hence the null. Waiting dials get this error, and the next
    // dial tries to start again.
    InvalidateNetwork(nullptr, s.error(), "");
  }
}

// ---- packets ----

void ZeroTier::OnFrame(const RuntimePtr& rt, zt::Frame f) {
  if (!rt || ctx_.Err()) return;  // after Close the queue is closed: nothing to count
  // Never waits, so a slow stack cannot hold up the node's callback. The runtime travels with the
  // frame, so frames from a replaced node can be told apart later.
  if (frame_ch_->TrySend(InboundFrame{rt, std::move(f)})) return;
  uint64_t report = 0;
  {
    std::lock_guard lk(rt->drop_mu);
    ++rt->dropped;
    const auto now = Env().Clock()->Now();
    // At most one report in ten seconds for each runtime. The first drop is reported as 1; if 500
    // more follow within ten seconds, the next drop after that reports 501.
    if (!rt->last_drop_report || now - *rt->last_drop_report >= 10s) {
      report = std::exchange(rt->dropped, 0);
      rt->last_drop_report = now;
    }
  }
  if (report)
    log::Warnln("[ZeroTier](%s) dropped %d inbound frames because the bridge queue is full", option_.name, report);
}

Task<void> ZeroTier::RunInboundFrames(std::weak_ptr<ZeroTier> w, context::Context ctx,
                                      std::shared_ptr<async::Channel<InboundFrame>> ch) {
  for (;;) {
    auto recv = ch->Receive();
    auto first = co_await context::Run(ctx, std::move(recv));
    if (!first) co_return;
    std::vector<InboundFrame> batch;
    batch.push_back(std::move(*first));
    // Waits for one frame and then takes up to 63 more that are already queued. A burst thus costs
    // one lock of op_ and one stack write, and a single frame is not delayed.
    while (batch.size() < 64) {
      auto more = ch->TryReceive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto z = w.lock();
    if (!z) co_return;
    co_await z->ProcessInboundFrames(std::move(batch));
  }
}

// Turns frames into IP packets under op_ and writes them to the stack after letting it go. A frame
// that fails is logged and does not stop the rest of the batch.
Task<void> ZeroTier::ProcessInboundFrames(std::vector<InboundFrame> batch) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<Error> errs;
  ipstack::StackPtr dev;
  {
    auto g = co_await op_.Read();
    if (!g.Owns()) co_return;
    RuntimePtr rt;
    {
      std::shared_lock lk(state_mu_);
      rt = runtime_;
      dev = tun_;
    }
    if (!rt) co_return;
    for (auto& f : batch) {
      // Frames queued by an earlier node must not reach the link of the present one.
      if (f.runtime != rt) continue;
      auto r = rt->link->HandleFrame(f.frame);
      if (!r) errs.push_back(r.error());
      else if (*r) packets.push_back(std::move(**r));
    }
  }
  for (const auto& e : errs) log::Debugln("[ZeroTier](%s) process inbound frame: %v", option_.name, e.Text());
  if (!dev || packets.empty()) co_return;
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
  // op_ is free here, so the device may have been replaced meanwhile. dev keeps it alive, and
  // InvalidateDevice ignores an error from a device that is no longer installed.
  auto wr = dev->Write(spans, 0);
  if (!wr && !ctx_.Err()) {
    Error e = Errorf("ZeroTier stack write failed: %w", wr.error());
    if (InvalidateDevice(dev, e) && !IsClosedLike(wr.error()))
      log::Debugln("[ZeroTier](%s) stack write: %v", option_.name, wr.error().Text());
  }
}

// Sends what the stack emits through the link. There is one loop for each device, and it ends when
// that device is replaced, fails, or the outbound closes.
Task<void> ZeroTier::RunStackPackets(std::weak_ptr<ZeroTier> w, RuntimePtr rt, ipstack::StackPtr dev) {
  size_t size = dev->MTU() > 0 ? dev->MTU() : 65536;
  const size_t batch = std::max<size_t>(1, ipstack::Stack::BatchSize());
  std::vector<uint8_t> block(batch * size);
  std::vector<std::span<uint8_t>> bufs;
  // One block is cut into equal buffers of one MTU each: with a batch of 4 and an MTU of 1400 the
  // block has 5600 bytes and the third buffer starts at 2800.
  for (size_t i = 0; i < batch; ++i) bufs.emplace_back(block.data() + i * size, size);
  std::vector<size_t> sizes(batch);
  Error read_err;
  for (;;) {
    {
      // The strong pointer is dropped before the read, which can wait for long and must not keep
      // the outbound alive.
      auto z = w.lock();
      if (!z || z->ctx_.Err()) co_return;
    }
    auto r = co_await dev->Read(bufs, sizes, 0);
    if (!r) {
      read_err = r.error();
      break;
    }
    auto z = w.lock();
    if (!z) co_return;
    std::vector<Error> errs;
    {
      auto g = co_await z->op_.Read();
      if (!g.Owns()) co_return;
      {
        std::shared_lock lk(z->state_mu_);
        // Packets from a device that was replaced during the read are dropped. While op_ is held
        // for reading, no apply can change the link in the middle of the batch.
        if (z->runtime_ != rt || z->tun_ != dev) co_return;
      }
      for (size_t i = 0; i < *r; ++i) {
        if (auto s = rt->link->WritePacket(std::span<const uint8_t>(bufs[i].data(), sizes[i])); !s)
          errs.push_back(s.error());
      }
    }
    for (const auto& e : errs) log::Debugln("[ZeroTier](%s) send IP packet: %v", z->option_.name, e.Text());
  }
  auto z = w.lock();
  // Read errors are expected while closing, so nothing is recorded or logged then.
  if (!z || z->ctx_.Err()) co_return;
  Error e = Errorf("ZeroTier stack read failed: %w", read_err);
  if (z->InvalidateDevice(dev, e) && !IsClosedLike(read_err))
    log::Errorln("[ZeroTier](%s) stack read: %v", z->option_.name, read_err.Text());
}

void RegisterZeroTier(Registry& r) { r.Register("zerotier", Kind<ZeroTierOption>(NewZeroTier)); }

}  // namespace orvane::adapter::outbound
