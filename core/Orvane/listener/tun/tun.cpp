#include "listener/tun/tun.h"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "common/bytes/hex.h"
#include "common/gofmt/gofmt.h"
#include "component/ipstack/stack.h"
#include "constant/inbound_type.h"
#include "listener/bridge/bridge.h"
#include "listener/tun/ping.h"
#include "log/log.h"
#include "common/netip/socks_addr.h"

namespace orvane::listener::tun {

namespace {

using namespace std::chrono_literals;
namespace tundev = velora::platform::tundev;
namespace ipstack = component::ipstack;
using netip::Addr;
using netip::AddrPort;
using net::Task;

constexpr std::string_view kTunBaseName = "Orvane";
// Hijacked DNS datagrams answered at once per flow; more are dropped until some are done.
constexpr int kMaxDnsRelaysPerFlow = 64;
constexpr size_t kDnsPayload = 2048;

// Go's strconv.ParseUint with base 0 and the given bit size.
bool ParseUintBase0(std::string_view s, int bits, uint64_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (bits < 64 && v >> bits) return false;
  out = v;
  return true;
}

Error RangeNumErr(std::string_view which, std::string_view num) {
  return Errorf("%s: %w", which,
                 Error::New("strconv.ParseUint: parsing " + gofmt::Quote(num) + ": invalid syntax"));
}

Error RangeBoundErr(std::string_view which, std::string_view num) {
  return Errorf("%s: %w", which,
                 Error::New("strconv.ParseUint: parsing " + gofmt::Quote(num) + ": value out of range"));
}

template <class T>
Result<std::vector<Range<T>>> ParseRangesT(const std::vector<T>& singles,
                                           const std::vector<std::string>& texts) {
  std::vector<Range<T>> out;
  for (T v : singles) out.push_back({v, v});
  for (const auto& t : texts) {
    auto c = t.find(':');
    if (c == std::string::npos) return Fail("missing ':' in range: " + t);
    if (c == 0) return Fail("missing range start: " + t);
    if (c == t.size() - 1) return Fail("missing range end: " + t);
    uint64_t a, b;
    if (!ParseUintBase0(std::string_view(t).substr(0, c), 32, a))
      return Fail(RangeNumErr("parse range start", t.substr(0, c)));
    if (!ParseUintBase0(std::string_view(t).substr(c + 1), 32, b))
      return Fail(RangeNumErr("parse range end", t.substr(c + 1)));
    // The syntax reads 32 bits; a port range holds 16, and a cut bound would filter other ports.
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    if (a > kMax) return Fail(RangeBoundErr("parse range start", t.substr(0, c)));
    if (b > kMax) return Fail(RangeBoundErr("parse range end", t.substr(c + 1)));
    out.push_back({static_cast<T>(a), static_cast<T>(b)});
  }
  return out;
}

// Go's net.ParseMAC for the colon and hyphen forms of 6, 8 and 20 bytes.
Status ParseMac(const std::string& s) {
  auto bad = [&] { return Fail("address " + s + ": invalid MAC address"); };
  if (s.size() < 14 || (s[2] != ':' && s[2] != '-')) return bad();
  const char sep = s[2];
  if ((s.size() + 1) % 3 != 0) return bad();
  size_t n = (s.size() + 1) / 3;
  if (n != 6 && n != 8 && n != 20) return bad();
  for (size_t i = 0; i < n; ++i) {
    size_t o = i * 3;
    if (!bytes::IsHexDigit(s[o]) || !bytes::IsHexDigit(s[o + 1]))
      return bad();
    if (i + 1 < n && s[o + 2] != sep) return bad();
  }
  return Ok();
}

std::string PrefixList(const std::vector<netip::Prefix>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) s += " ";
    s += l[i].String();
  }
  return s + "]";
}

std::vector<netip::Prefix> Plain(const std::vector<config::Prefix>& l) {
  return std::vector<netip::Prefix>(l.begin(), l.end());
}

bool InPrefixes(const std::vector<netip::Prefix>& l, const Addr& a) {
  for (const auto& p : l)
    if (p.Contains(a)) return true;
  return false;
}

// ---- the handler ----

class TunHandler final : public ipstack::Handler, public std::enable_shared_from_this<TunHandler> {
 public:
  TunHandler(bridge::ListenerHandlerPtr bridge, std::shared_ptr<dns::ResolverFront> dns,
             std::vector<AddrPort> dns_addrs, const config::Tun& t, net::Executor ex,
             clock::ClockPtr clock)
      : bridge_(std::move(bridge)),
        dns_(std::move(dns)),
        dns_addrs_(std::move(dns_addrs)),
        inet4_(Plain(t.inet4_address)),
        inet6_(Plain(t.inet6_address)),
        disable_icmp_forwarding_(t.disable_icmp_forwarding),
        ex_(std::move(ex)),
        clock_(std::move(clock)) {}

  void HandleTCP(net::ConnPtr conn, AddrPort src, AddrPort dst) override {
    // The connection's outbound side (dial, relay, the outgoing socket's system calls) runs on
    // the next worker, so that the stack's executor keeps only the adapter and the stack.
    runtime::Spawn(OutboundExecutor(), Tcp(shared_from_this(), std::move(conn), src, dst),
                   "tun tcp");
  }
  void SetWorkers(runtime::WorkerPool* w) { workers_ = w; }
  // The next worker that is not the stack's (the stack's own when it is the only one).
  net::Executor OutboundExecutor() {
    if (!workers_ || workers_->Size() < 2) return ex_;
    auto ex = workers_->Next();
    return ex == ex_ ? workers_->Next() : ex;
  }
  void HandleUDP(net::PacketConnPtr flow, AddrPort src, AddrPort dst) override {
    runtime::Spawn(ex_, Udp(shared_from_this(), std::move(flow), src, dst), "tun udp");
  }
  ipstack::PingAction HandlePing(const Addr& src, const Addr& dst) override {
    return HandlePingFlow(src, dst, 0);
  }
  ipstack::PingAction HandlePingFlow(const Addr& src, const Addr& dst, uint16_t id) override {
    const char* network = src.Is4() ? "icmp" : "icmpv6";
    auto enh = dns_ ? dns_->GetEnhancer() : nullptr;
    const bool local = disable_icmp_forwarding_ || InPrefixes(inet4_, dst) ||
                       InPrefixes(inet6_, dst) || (enh && enh->IsFakeIP(dst));
    if (local) {
      log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, src.String(), dst.String());
      return ipstack::PingAction::kReply;
    }
    log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, src.String(), dst.String());
    Status st = ping_ ? ping_->Open(src, dst, id) : Status(Fail("no ping forwarder"));
    if (!st) {
      log::Warnln("[ICMP] failed to connect to %s", dst.String());
      log::Debugln("[ICMP] %s", st.error().Text());
      return ipstack::PingAction::kDrop;
    }
    log::Debugln("[ICMP] success connect to %s", dst.String());
    return ipstack::PingAction::kForward;
  }
  void ForwardPing(const Addr& src, const Addr& dst, uint16_t id, uint16_t seq,
                   std::span<const uint8_t> data) override {
    if (ping_) ping_->Send(src, dst, id, seq, data);
  }

  // Pings to outside addresses leave through the system's ICMP sockets; replies go into stack.
  void StartPing(const std::weak_ptr<ipstack::Stack>& stack, clock::Duration timeout,
                 PingForwarder::ControlFn control) {
    ping_ = std::make_shared<PingForwarder>(
        ex_, clock_, timeout, std::move(control),
        [stack](const Addr& from, const Addr& to, uint16_t id, uint16_t seq,
                std::span<const uint8_t> data) {
          if (auto s = stack.lock()) s->EchoReply(from, to, id, seq, data);
        });
  }
  void Close() {
    boost::asio::dispatch(ex_, [self = shared_from_this()] {
      if (self->ping_) self->ping_->Close();
    });
  }

 private:
  static bridge::ConnMetadata Meta(const char* network, const AddrPort& src, const AddrPort& dst) {
    return {.protocol = network,
            .source = std::make_shared<netip::SockAddr>(network, src),
            .destination =
                netip::SocksAddr::FromNetAddr(std::make_shared<netip::SockAddr>(network, dst))};
  }

  static Task<void> Tcp(std::shared_ptr<TunHandler> self, net::ConnPtr conn, AddrPort src,
                        AddrPort dst) {
    if (ShouldHijackDns(self->dns_addrs_, dst) && self->dns_) {
      log::Debugln("[DNS] hijack tcp:%s", dst.String());
      (void)co_await self->dns_->RelayDnsConn(context::Background(), conn, 10s);
      co_return;
    }
    auto st = co_await self->bridge_->NewConnection({}, conn, Meta("tcp", src, dst));
    if (!st) self->bridge_->NewError(st.error());
  }

  struct DnsFlow {
    net::PacketConnPtr writer;  // null once the flow ended
    int in_flight = 0;
  };

  static Task<void> Relay(std::shared_ptr<TunHandler> self, std::shared_ptr<DnsFlow> flow,
                          buf::Buffer query, net::NetAddrPtr from) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
    auto reply = co_await self->dns_->RelayDnsPacket(ctx, query.Bytes(), kDnsPayload);
    cancel();
    query.Release();
    --flow->in_flight;
    if (!reply || !flow->writer) co_return;
    (void)co_await flow->writer->WriteTo(*reply, *from);
  }

  static Task<void> Udp(std::shared_ptr<TunHandler> self, net::PacketConnPtr pc, AddrPort src,
                        AddrPort dst) {
    if (!ShouldHijackDns(self->dns_addrs_, dst) || !self->dns_) {
      auto st = co_await self->bridge_->NewPacketConnection({}, pc, Meta("udp", src, dst));
      if (!st) self->bridge_->NewError(st.error());
      co_return;
    }
    log::Debugln("[DNS] hijack udp:%s from %s", dst.String(), src.String());
    auto flow = std::make_shared<DnsFlow>();
    flow->writer = pc;
    for (;;) {
      (void)pc->SetReadDeadline(self->clock_->Now() + 10s);
      auto d = co_await pc->WaitReadFrom();
      if (!d) break;
      if (flow->in_flight >= kMaxDnsRelaysPerFlow) continue;  // the buffer goes with d
      ++flow->in_flight;
      runtime::Spawn(self->ex_, Relay(self, flow, std::move(d->data), d->addr), "tun dns relay");
    }
    flow->writer.reset();
    (void)pc->Close();
  }

  bridge::ListenerHandlerPtr bridge_;
  std::shared_ptr<dns::ResolverFront> dns_;
  std::vector<AddrPort> dns_addrs_;
  std::vector<netip::Prefix> inet4_, inet6_;
  bool disable_icmp_forwarding_;
  net::Executor ex_;
  clock::ClockPtr clock_;
  std::shared_ptr<PingForwarder> ping_;  // used on ex_ only
  runtime::WorkerPool* workers_ = nullptr;
};

// ---- auto-detect-interface ----

// Names the interface the engine's outgoing sockets bind to, so that they leave by the physical
// interface and not back into the adapter.
class DialerFinder final : public component::dialer::InterfaceFinder {
 public:
  DialerFinder(std::string tun_name, component::dialer::SettingsPtr settings,
               velora::platform::route::SystemPtr routes)
      : tun_name_(std::move(tun_name)), settings_(std::move(settings)), routes_(std::move(routes)) {}

  // The interface that has the address or whose network holds it; else the default route's.
  std::string DefaultInterfaceName(const Addr& a) {
    if (auto cache = settings_->Load()->interfaces) {
      if (auto ifc = cache->ResolveInterfaceByAddr(a)) return ifc->Name;
    }
    return routes_->DefaultInterface(a.Is4() ? 4 : 6, "");
  }

  std::string FindInterfaceName(const Addr& dest) override {
    const Addr tries[] = {dest, netip::MustParseAddr("0.0.0.0"), netip::MustParseAddr("::")};
    for (const auto& a : tries) {
      auto name = DefaultInterfaceName(a);
      if (name == tun_name_) {
        log::Warnln("[TUN] Auto detect interface for %s get same name with tun", dest.String());
        continue;
      }
      if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for %s get empty name.", dest.String());
        continue;
      }
      log::Debugln("[TUN] Auto detect interface for %s --> %s", dest.String(), name);
      return name;
    }
    log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback",
                dest.String());
    return "<invalid>";
  }

 private:
  std::string tun_name_;
  component::dialer::SettingsPtr settings_;
  velora::platform::route::SystemPtr routes_;
};

// ---- the listener ----

// Strict routing: the rules that spare sockets bound to the system's interfaces, kept to the
// interfaces there are (refreshed from the network monitor's thread, which may hold the last
// reference; nothing here waits for that thread).
class BoundRules {
 public:
  BoundRules(velora::platform::route::SystemPtr system, velora::platform::route::Settings settings)
      : system_(std::move(system)), settings_(std::move(settings)) {}
  Status Refresh() {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    namespace route = velora::platform::route;
    auto names = system_->Interfaces();
    std::sort(names.begin(), names.end());
    if (installed_ && names == names_) return Ok();
    // The new rules go in before the old ones go out, so a bound socket is never refused
    // meanwhile; rules in both stay ours.
    const auto want = route::PlanBound(settings_, names);
    std::vector<route::Entry> had = installed_ ? installed_->Release() : std::vector<route::Entry>{};
    std::vector<route::Entry> keep, drop, add;
    auto in = [](const std::vector<route::Entry>& l, const route::Entry& e) {
      return std::find(l.begin(), l.end(), e) != l.end();
    };
    for (const auto& e : had) (in(want, e) ? keep : drop).push_back(e);
    for (const auto& e : want)
      if (!in(had, e)) add.push_back(e);
    auto r = route::Install(system_, add);
    if (!r) {
      installed_ = std::make_unique<route::Installation>(system_, std::move(had));
      return Fail(r.error());
    }
    for (auto& e : (*r)->Release()) keep.push_back(std::move(e));
    (void)route::Installation(system_, std::move(drop)).Remove();
    installed_ = std::make_unique<route::Installation>(system_, std::move(keep));
    names_ = names;
    return Ok();
  }
  Status Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (!installed_) return Ok();
    auto st = installed_->Remove();
    installed_.reset();
    return st;
  }

 private:
  velora::platform::route::SystemPtr system_;
  velora::platform::route::Settings settings_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> names_;
  std::unique_ptr<velora::platform::route::Installation> installed_;
};

class TunListener final : public Listener {
 public:
  ~TunListener() override { (void)Close(); }
  std::string Address() const override { return addr_str_; }
  config::Tun Config() const override { return options_; }
  // A configuration apply may have reset the dialer's slots: take ours back where they are empty.
  void OnReload() override {
    std::lock_guard lk(mu_);
    if (closed_ || !dial_settings_) return;
    if (finder_) dial_settings_->InstallDefaultInterfaceFinder(finder_);
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    if (dns_ && !dns_server_ip_.empty()) dns_->RemoveSystemDnsBlacklist(dns_server_ip_);
    if (handler_) handler_->Close();
    if (finder_ && dial_settings_) dial_settings_->RemoveDefaultInterfaceFinder(finder_);
    Error last;
    // Routes first: they name the adapter, which takes its own routes along when it goes.
    if (routes_) {
      if (auto st = routes_->Remove(); !st) last = st.error();
      routes_.reset();
    }
    if (stack_) {
      if (auto st = stack_->Close(); !st) last = st.error();
    }
    if (device_) {
      if (auto st = device_->Close(); !st) last = st.error();
    }
    if (default_monitor_) default_monitor_->Close();
    if (network_monitor_) {
      if (auto st = network_monitor_->Close(); !st) last = st.error();
    }
    // Last, once the refusals are gone and the monitor no longer changes them.
    if (bound_) {
      if (auto st = bound_->Close(); !st) last = st.error();
    }
    if (last) return Fail(last);
    return Ok();
  }

  std::mutex mu_;
  bool closed_ = false;
  config::Tun options_;
  std::string tun_name_, addr_str_;
  std::shared_ptr<dns::ResolverFront> dns_;
  std::vector<std::string> dns_server_ip_;
  tundev::DevicePtr device_;
  std::unique_ptr<velora::platform::route::Installation> routes_;
  std::shared_ptr<TunHandler> handler_;
  component::dialer::SettingsPtr dial_settings_;
  component::dialer::InterfaceFinderPtr finder_;
  std::shared_ptr<BoundRules> bound_;
  velora::platform::route::NetworkMonitorPtr network_monitor_;
  velora::platform::route::DefaultInterfaceMonitorPtr default_monitor_;
  ipstack::StackPtr stack_;
};

// What the engine does when the default interface changes under a running adapter: the
// interfaces it binds to are read again, and the resolvers drop connections made over the old
// one.
velora::platform::route::DefaultInterfaceMonitor::Callback MonitorCallback(const Env& env) {
  return [settings = env.dial_settings, dns = env.dns](const std::string& name) {
    if (!name.empty()) {
      log::Warnln("[TUN] default interface changed by monitor, => %s", name);
    } else {
      log::Errorln("[TUN] default interface lost by monitor");
    }
    if (settings) {
      if (auto cache = settings->Load()->interfaces) cache->Flush();
    }
    if (dns) dns->ResetConnection();
  };
}

// The interface binding and routing mark of the engine's outgoing sockets, for ping sockets.
PingForwarder::ControlFn PingControl(const Env& env) {
  if (!env.dial_settings) return nullptr;
  return [settings = env.dial_settings](int fd, const Addr& dst) -> Status {
    auto s = settings->Load();
    std::string name = s->default_interface;
    if (name.empty() && s->interface_finder) name = s->interface_finder->FindInterfaceName(dst);
    if (!name.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0)
      return Fail("bind ping socket to " + name + ": " + std::strerror(errno));
    if (s->routing_mark != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &s->routing_mark, sizeof s->routing_mark) != 0)
      return Fail(std::string("set ping socket mark: ") + std::strerror(errno));
    return Ok();
  };
}

Result<tundev::DevicePtr> TunNew(const Env& env, const tundev::Options& o) {
  const auto& open = env.open_device ? env.open_device : tundev::Open;
  Error last;
  for (int i = 1; i <= 3; ++i) {
    auto t0 = env.clock->Now();
    auto d = open(o);
    if (d) return d;
    last = d.error();
    if (env.clock->Now() - t0 < 1s) return Fail(last);
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", last.Text(), i, 3);
  }
  return Fail(last);
}

const char* StackWord(constant::TUNStack s) {
  switch (s) {
    case constant::TUNStack::kSystem: return "System";
    case constant::TUNStack::kMixed: return "Mixed";
    default: return "gVisor";
  }
}

Result<ListenerPtr> Start(const Env& env, config::Tun options, constant::TunnelPtr tunnel,
                          adapter::inbound::Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"),
                 adapter::inbound::WithSpecialRules("")};
  }
  if (options.gso_max_size == 0) options.gso_max_size = 65536;
  options.auto_redirect = false;
  std::string name = options.device;
  if (options.file_descriptor == 0) {
    if (name.empty()) {
      name = std::string(kTunBaseName);
      options.device = name;
    }
  } else if (options.file_descriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s",
                options.file_descriptor, name);
  }
  if (auto r = ParseRanges32(options.include_uid, options.include_uid_range); !r)
    return Fail(Errorf("parse include_uid_range: %w", r.error()));
  if (auto r = ParseRanges32(options.exclude_uid, options.exclude_uid_range); !r)
    return Fail(Errorf("parse exclude_uid_range: %w", r.error()));
  if (auto r = ParseRanges16(options.exclude_src_port, options.exclude_src_port_range); !r)
    return Fail(Errorf("parse exclude_src_port_range: %w", r.error()));
  if (auto r = ParseRanges16(options.exclude_dst_port, options.exclude_dst_port_range); !r)
    return Fail(Errorf("parse exclude_dst_port_range: %w", r.error()));
  for (const auto& m : options.include_mac_address)
    if (auto st = ParseMac(m); !st) return Fail(Errorf("parse include_mac_address: %w", st.error()));
  for (const auto& m : options.exclude_mac_address)
    if (auto st = ParseMac(m); !st) return Fail(Errorf("parse exclude_mac_address: %w", st.error()));
  std::vector<std::string> dns_servers;
  auto hijack = DnsHijackList(options, &dns_servers);
  if (!hijack) return Fail(hijack.error());

  auto bridge = bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kTun, .additions = additions});
  if (!bridge) return Fail(bridge.error());
  if (!env.workers || !env.clock) return Fail("tun: no engine environment");
  auto ex = env.workers->Next();
  auto handler = std::make_shared<TunHandler>(*bridge, env.dns, *hijack, options, ex, env.clock);
  handler->SetWorkers(env.workers);

  auto l = std::make_shared<TunListener>();
  l->options_ = options;
  l->tun_name_ = name;
  l->dns_ = env.dns;
  l->dial_settings_ = env.dial_settings;
  auto route_system = env.routes ? env.routes : velora::platform::route::NewSystem();
  if (options.auto_route || options.auto_detect_interface) {
    auto network = env.network_monitor ? env.network_monitor()
                                       : velora::platform::route::NewNetworkMonitor();
    l->network_monitor_ = network;
    if (auto st = network->Start(); !st) {
      (void)l->Close();
      return Fail(Errorf("start NetworkUpdateMonitor: %w", st.error()));
    }
    auto monitor = std::make_shared<velora::platform::route::DefaultInterfaceMonitor>(
        route_system, network, name);
    l->default_monitor_ = monitor;
    monitor->RegisterCallback(MonitorCallback(env));
    if (auto st = monitor->Start(); !st) {
      (void)l->Close();
      return Fail(Errorf("start DefaultInterfaceMonitor: %w", st.error()));
    }
  }
  if (options.auto_detect_interface && env.dial_settings) {
    auto finder = std::make_shared<DialerFinder>(name, env.dial_settings, route_system);
    if (!env.dial_settings->InstallDefaultInterfaceFinder(finder)) {
      (void)l->Close();
      return Fail("not allowed two tun listener using auto-detect-interface");
    }
    l->finder_ = finder;
  }
  const uint32_t mtu = options.mtu ? options.mtu : 9000;
  tundev::Options dev{.name = name,
                      .mtu = mtu,
                      .inet4_address = Plain(options.inet4_address),
                      .inet6_address = Plain(options.inet6_address),
                      .offload = true,
                      .file_descriptor = options.file_descriptor};
  auto device = TunNew(env, dev);
  if (!device) {
    (void)l->Close();
    return Fail(Errorf("configure tun interface: %w", device.error()));
  }
  l->device_ = *device;
  if (options.auto_route) {
    auto route_settings = RouteSettings(options, l->device_->Name());
    if (!route_settings) {
      (void)l->Close();
      return Fail(route_settings.error());
    }
    // What an earlier adapter at this table and these priorities left (its core killed before it
    // could remove it; with strict routing a whole family stays refused) would count as
    // someone else's below and stay for good: it goes first.
    if (auto st = route_system->RemoveStale(route_settings->table, route_settings->rule_priority);
        !st) {
      log::Warnln("[TUN] %s", st.error().Text());
    }
    // Strict routing refuses what would leave beside the adapter; sockets bound to an interface
    // (the engine's own with auto-detect-interface) are spared first, and as interfaces come
    // and go.
    if (options.strict_route) {
      auto bound = std::make_shared<BoundRules>(route_system, *route_settings);
      l->bound_ = bound;
      if (auto st = bound->Refresh(); !st) {
        (void)l->Close();
        return Fail(Errorf("configure tun interface: %w", st.error()));
      }
      l->network_monitor_->Subscribe([bound] {
        if (auto st = bound->Refresh(); !st) log::Warnln("[TUN] strict route: %s", st.error().Text());
      });
    }
    auto plan = velora::platform::route::Plan(*route_settings);
    auto installed = velora::platform::route::Install(route_system, plan);
    if (!installed) {
      (void)l->Close();
      return Fail(Errorf("configure tun interface: %w", installed.error()));
    }
    l->routes_ = std::move(*installed);
  }
  l->dns_server_ip_ = dns_servers;
  if (env.dns && !dns_servers.empty()) env.dns->AddSystemDnsBlacklist(dns_servers);

  ipstack::Options so{.mtu = mtu,
                      .promiscuous = true,
                      .udp_timeout = std::chrono::seconds(options.udp_timeout ? options.udp_timeout : 300),
                      .clock = env.clock};
  auto stack = ipstack::Stack::New(ex, so, handler);
  if (!stack) {
    (void)l->Close();
    return Fail(stack.error());
  }
  l->stack_ = *stack;
  l->handler_ = handler;
  handler->StartPing(l->stack_,
                     std::chrono::seconds(options.icmp_timeout ? options.icmp_timeout : 10),
                     PingControl(env));
  // Packets move between the adapter and the stack on the stack's executor.
  std::weak_ptr<tundev::Device> wdev = l->device_;
  (*stack)->SetOutput([wdev](std::span<const uint8_t> p) {
    if (auto d = wdev.lock()) d->Write(p);
  });
  std::weak_ptr<ipstack::Stack> wst = l->stack_;
  l->device_->Start(ex, [wst](std::span<const uint8_t> p, bool checksum_trusted) {
    if (auto s = wst.lock()) s->Input(p, checksum_trusted);
  });
  if (!options.auto_detect_interface && env.dns) env.dns->ResetConnection();

  std::string name_text = name;
  if (options.file_descriptor != 0)
    name_text = gofmt::Sprintf("%s(fd=%d)", name, options.file_descriptor);
  l->addr_str_ = gofmt::Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s",
                                name_text, PrefixList(Plain(options.inet4_address)),
                                PrefixList(Plain(options.inet6_address)), mtu, options.auto_route,
                                options.auto_redirect, StackWord(options.stack.value));
  return ListenerPtr(l);
}

}  // namespace

Result<std::vector<Range<uint32_t>>> ParseRanges32(const std::vector<uint32_t>& singles,
                                                   const std::vector<std::string>& texts) {
  return ParseRangesT<uint32_t>(singles, texts);
}
Result<std::vector<Range<uint16_t>>> ParseRanges16(const std::vector<uint16_t>& singles,
                                                   const std::vector<std::string>& texts) {
  return ParseRangesT<uint16_t>(singles, texts);
}

Result<std::vector<AddrPort>> DnsHijackList(const config::Tun& t,
                                            std::vector<std::string>* dns_servers) {
  std::vector<AddrPort> out;
  for (std::string e : t.dns_hijack) {
    if (auto p = e.find("://"); p != std::string::npos) e = e.substr(p + 3);
    if (auto p = e.find("any"); p != std::string::npos) e.replace(p, 3, "0.0.0.0");
    auto ap = netip::ParseAddrPort(e);
    if (!ap) return Fail(Errorf("parse dns-hijack url error: %w", ap.error()));
    out.push_back(*ap);
  }
  auto add_next = [&](const std::vector<config::Prefix>& l) {
    for (const auto& p : l) {
      Addr next = p.addr().Next();
      // The last address of a family has no successor: nothing to hijack or blacklist.
      if (!next.IsValid()) continue;
      out.push_back(AddrPort(next, 53));
      if (dns_servers) dns_servers->push_back(next.String());
    }
  };
  add_next(t.inet4_address);
  add_next(t.inet6_address);
  return out;
}

Result<velora::platform::route::Settings> RouteSettings(const config::Tun& t,
                                                        const std::string& device) {
  namespace route = velora::platform::route;
  route::Settings s{
      .device = device,
      .table = t.iproute2_table_index ? static_cast<int>(t.iproute2_table_index) : 2022,
      .rule_priority = t.iproute2_rule_index ? static_cast<int>(t.iproute2_rule_index) : 9000,
      .inet4 = !t.inet4_address.empty(),
      .inet6 = !t.inet6_address.empty()};
  auto split = [](std::vector<netip::Prefix>& v4, std::vector<netip::Prefix>& v6,
                  std::initializer_list<const std::vector<config::Prefix>*> lists) {
    for (const auto* l : lists)
      for (const netip::Prefix& p : *l) (p.addr().Is4() ? v4 : v6).push_back(p);
  };
  split(s.route4, s.route6, {&t.route_address, &t.inet4_route_address, &t.inet6_route_address});
  split(s.exclude4, s.exclude6,
        {&t.route_exclude_address, &t.inet4_route_exclude_address, &t.inet6_route_exclude_address});
  auto uids = [](const std::vector<Range<uint32_t>>& in, std::vector<route::UidRange>& out) {
    for (const auto& r : in) out.push_back({r.start, r.end});
  };
  auto ports = [](const std::vector<Range<uint16_t>>& in, std::vector<route::PortRange>& out) {
    for (const auto& r : in) out.push_back({r.start, r.end});
  };
  auto include_uid = ParseRanges32(t.include_uid, t.include_uid_range);
  if (!include_uid) return Fail(Errorf("parse include_uid_range: %w", include_uid.error()));
  auto exclude_uid = ParseRanges32(t.exclude_uid, t.exclude_uid_range);
  if (!exclude_uid) return Fail(Errorf("parse exclude_uid_range: %w", exclude_uid.error()));
  auto sport = ParseRanges16(t.exclude_src_port, t.exclude_src_port_range);
  if (!sport) return Fail(Errorf("parse exclude_src_port_range: %w", sport.error()));
  auto dport = ParseRanges16(t.exclude_dst_port, t.exclude_dst_port_range);
  if (!dport) return Fail(Errorf("parse exclude_dst_port_range: %w", dport.error()));
  uids(*include_uid, s.include_uid);
  uids(*exclude_uid, s.exclude_uid);
  ports(*sport, s.exclude_sport);
  ports(*dport, s.exclude_dport);
  s.include_interface = t.include_interface;
  s.exclude_interface = t.exclude_interface;
  s.strict = t.strict_route;
  return s;
}

bool ShouldHijackDns(const std::vector<AddrPort>& list, const AddrPort& dst) {
  for (const auto& e : list) {
    if (e == dst) return true;
    if (e.addr().IsUnspecified() && dst.port() == 53) return true;
  }
  return false;
}

Factory MakeFactory(Env env) {
  return [env = std::move(env)](config::Tun options, constant::TunnelPtr tunnel,
                                adapter::inbound::Additions additions) {
    return Start(env, std::move(options), std::move(tunnel), std::move(additions));
  };
}

Result<ListenerPtr> New(config::Tun options, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions) {
  return Start(Env{}, std::move(options), std::move(tunnel), std::move(additions));
}

}  // namespace orvane::listener::tun
