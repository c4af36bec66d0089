#include "component/dialer/dialer.h"

#include <mutex>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/async.h"
#include "common/errors/require.h"
#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "component/dialer/bind.h"
#include "component/dialer/tfo.h"
#include "component/keepalive/keepalive.h"
#include "log/log.h"

namespace orvane::component::dialer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using netip::Addr;
using netip::AddrPort;

const Error& ErrInvalidNetworkStack() {
  static const Error e = Error::New("invalided network stack");
  return e;
}
const Error& ErrNoIPAddress() {
  static const Error e = Error::New("no ip address");
  return e;
}

// ---- the routing-mark warning ------------------------------------------------------------------

namespace {
std::once_flag g_mark_once;
std::atomic<int> g_mark_warnings{0};
}  // namespace

void WarnRoutingMark() {
  std::call_once(g_mark_once, [] {
    ++g_mark_warnings;
    log::Warnln("Routing mark on socket is not supported on current platform");
  });
}

int RoutingMarkWarnings() { return g_mark_warnings.load(); }

// ---- options -----------------------------------------------------------------------------------

Option WithInterface(std::string name) {
  return [name = std::move(name)](Options& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool v) {
  return [v](Options& o) { o.fallbackBind = v; };
}
Option WithRoutingMark(int mark) {
  return [mark](Options& o) { o.routingMark = mark; };
}
Option WithResolver(ResolverPtr r) {
  return [r = std::move(r)](Options& o) { o.resolver = r; };
}
Option WithOnlySingleStack(bool is_ipv4) {
  return [is_ipv4](Options& o) { o.network = is_ipv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](Options& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](Options& o) { o.prefer = 6; };
}
Option WithTFO(bool v) {
  return [v](Options& o) { o.tfo = v; };
}
Option WithMPTCP(bool v) {
  return [v](Options& o) { o.mpTcp = v; };
}
Option WithNetDialer(net::DialerPtr d) {
  return [d = std::move(d)](Options& o) { o.netDialer = d; };
}
Option WithClock(ClockPtr c) {
  return [c = std::move(c)](Options& o) { o.clock = c; };
}
Option WithSettings(SettingsPtr s) {
  return [s = std::move(s)](Options& o) { o.settings = s; };
}
Option WithOption(Options opt) {
  return [opt = std::move(opt)](Options& o) { o = opt; };
}
Option WithOptions(std::vector<Option> opts) {
  return [opts = std::move(opts)](Options& o) {
    for (const auto& f : opts) f(o);
  };
}

namespace {
void RequireClockAndSettings(const Options& o, std::string_view owner) {
  (void)clock::Require(o.clock, owner);
  orvane::RequireParts(owner, {{o.settings != nullptr, "dial settings"}});
}
}  // namespace

void RequireOptions(const std::vector<Option>& opts, std::string_view owner) {
  Options o;
  for (const auto& f : opts) f(o);
  RequireClockAndSettings(o, owner);
}

Dialer NewDialer(std::vector<Option> opts) {
  Dialer d;
  for (const auto& f : opts) f(d.Opt);
  RequireClockAndSettings(d.Opt, "dialer");
  return d;
}

Task<Result<net::ConnPtr>> PlatformDialer::DialContext(const context::Context& ctx,
                                                       const std::string& network,
                                                       const netip::Destination& dest) {
  if (dest.IsFqdn()) co_return Fail(Errorf("dial %s %s: the platform dialer needs an address",
                                           network, dest.String()));
  co_return co_await d_.DialContext(ctx, network, netip::AddrPortFrom(dest.addr, dest.port));
}

Task<Result<net::PacketConnPtr>> PlatformDialer::ListenPacket(const context::Context& ctx,
                                                              const std::string& network,
                                                              const std::string& address,
                                                              const netip::AddrPort&) {
  auto ex = co_await asio::this_coro::executor;
  ListenConfig lc;
  lc.clock = d_.clock;
  co_return lc.ListenPacket(ctx, ex, network, address);
}

// ---- one address -------------------------------------------------------------------------------

namespace {

Options Apply(const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) f(o);
  return o;
}

// "dialer: no clock given" or "dialer: no dial settings given": a dial whose options lack the
// engine's parts.
Status CheckOptions(const Options& o) {
  if (!o.clock) return Fail(Error::New("dialer: no clock given"));
  if (!o.settings) return Fail(Error::New("dialer: no dial settings given"));
  return Ok();
}

const ClockPtr& ClockOf(const Options& o, const context::Context&) { return o.clock; }

// The settings' interface cache, or a fresh listing.
iface::CachePtr InterfacesOf(const DialSettings& s, const ClockPtr& clock) {
  return s.interfaces ? s.interfaces : std::make_shared<iface::Cache>(clock);
}

// The settings a dial reads once, at its start.
DialSettingsPtr SnapshotOf(const Options& o) {
  return o.settings->Load();
}

std::string FindInterface(const Options& o, const DialSettings& s, const Addr& dest) {
  if (!o.interfaceName.empty()) return o.interfaceName;
  if (!s.default_interface.empty()) return s.default_interface;
  if (s.interface_finder) return s.interface_finder->FindInterfaceName(dest);
  return {};
}

Task<Result<net::ConnPtr>> DialOne(const context::Context& ctx, const std::string& network,
                                   const Addr& ip, uint16_t port, const Options& opt) {
  auto settings = SnapshotOf(opt);
  AddrPort dest = netip::AddrPortFrom(ip, port);
  if (settings->ip4p) dest = settings->ip4p(dest);
  if (opt.netDialer && !std::dynamic_pointer_cast<PlatformDialer>(opt.netDialer)) {
    co_return co_await opt.netDialer->DialContext(ctx, network, netip::Destination::FromAddrPort(dest));
  }
  SocketDialer d;
  if (auto tmpl = std::dynamic_pointer_cast<PlatformDialer>(opt.netDialer)) d = tmpl->Template();
  d.keep_alive = keepalive::KeepAliveConfig(settings->keep_alive_idle, settings->keep_alive_interval);
  d.keep_alive_disabled = settings->disable_keep_alive;
  d.keep_alive_set = true;
  d.mptcp = opt.mpTcp;
  d.clock = ClockOf(opt, ctx);
  std::string ifname = FindInterface(opt, *settings, dest.addr());
  if (!ifname.empty()) {
    auto interfaces = InterfacesOf(*settings, d.clock);
    Status s = opt.fallbackBind
                   ? FallbackBindIfaceToDialer(*interfaces, ifname, d, network, dest.addr())
                   : BindIfaceToDialer(*interfaces, ifname, d, network, dest.addr(),
                                       opt.optionSetter);
    if (!s) co_return Fail(s.error());
  }
  int mark = opt.routingMark ? opt.routingMark : settings->routing_mark;
  if (mark != 0) WarnRoutingMark();
  if (opt.tfo && !DisableTFO()) {
    auto ex = co_await asio::this_coro::executor;
    co_return DialTFO(ex, ClockOf(opt, ctx), network, dest, std::move(d));
  }
  co_return co_await d.DialContext(ctx, network, dest);
}

// ---- strategies --------------------------------------------------------------------------------

Task<Result<net::ConnPtr>> Serial(const context::Context& ctx, const std::string& network,
                                  const std::vector<Addr>& ips, uint16_t port, const Options& opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await DialOne(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Fail(Error::Join(std::move(errs)));
}

struct DialResult {
  Result<net::ConnPtr> conn;
  bool primary = false;
};

// Results of racing tasks: a task that finds the race over closes what it made. The racers dial
// under the race's own context, which Finish cancels: dials still running when the race is decided
// are abandoned, not left to complete.
struct Race {
  Race(size_t cap, const context::Context& parent) : ch(cap) {
    std::tie(ctx, cancel) = context::WithCancel(parent);
  }
  context::Context ctx;
  context::CancelFunc cancel;
  std::mutex mu;
  bool done = false;
  async::Channel<std::variant<DialResult, int /*tick*/, std::monostate /*closed*/>> ch;

  // Offers a result; closes its connection when the caller has already returned.
  void Offer(DialResult r) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        if (ch.TrySend(std::move(r))) return;
      }
    }
    if (r.conn) (void)(*r.conn)->Close();
  }
  void Finish() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cancel();
    while (auto v = ch.TryReceive()) {
      if (auto* d = std::get_if<DialResult>(&*v); d && d->conn) (void)(*d->conn)->Close();
    }
  }
};

Task<Result<net::ConnPtr>> Parallel(const context::Context& ctx, const std::string& network,
                                    const std::vector<Addr>& ips, uint16_t port,
                                    const Options& opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  if (ips.size() == 1) co_return co_await DialOne(ctx, network, ips[0], port, opt);
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ips.size() + 1, ctx);
  for (const auto& ip : ips) {
    runtime::Spawn(
        ex,
        [race, network, ip, port, opt]() -> Task<void> {
          auto r = co_await DialOne(race->ctx, network, ip, port, opt);
          race->Offer({std::move(r), true});
        },
        "dial attempt");
  }
  std::vector<Error> errs;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto v = co_await race->ch.Receive();
    if (!v) break;
    auto& d = std::get<DialResult>(*v);
    if (d.conn) {
      auto c = *d.conn;
      race->Finish();
      co_return c;
    }
    errs.push_back(d.conn.error());
  }
  race->Finish();
  co_return Fail(Error::Join(std::move(errs)));
}

using FamilyStrategy = Task<Result<net::ConnPtr>> (*)(const context::Context&, const std::string&,
                                                      const std::vector<Addr>&, uint16_t,
                                                      const Options&);

constexpr auto kFallbackTick = std::chrono::milliseconds(300);

Task<Result<net::ConnPtr>> DualStack(const context::Context& ctx, const std::string& network,
                                     const std::vector<Addr>& ips, uint16_t port,
                                     const Options& opt, FamilyStrategy per_family) {
  std::vector<Addr> v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress());
  if (v4.empty()) co_return co_await per_family(ctx, network, v6, port, opt);
  if (v6.empty()) co_return co_await per_family(ctx, network, v4, port, opt);

  bool v4_primary = opt.prefer != 6;
  bool v6_primary = opt.prefer != 4;
  auto ex = co_await asio::this_coro::executor;
  auto clock = ClockOf(opt, ctx);
  auto race = std::make_shared<Race>(8, ctx);
  auto remaining = std::make_shared<int>(2);

  // The ticker: ticks at start + k * 300 ms until the race ends.
  auto tick_stop = std::make_shared<async::SharedResult<bool>>();
  auto start = clock->Now();
  runtime::Spawn(
      ex,
      [race, clock, start, tick_stop]() -> Task<void> {
        for (int k = 1;; ++k) {
          auto r = co_await (clock->SleepUntil(start + k * kFallbackTick) || tick_stop->Wait());
          if (r.index() != 0 || !std::get<0>(r)) co_return;
          std::lock_guard lk(race->mu);
          if (race->done) co_return;
          race->ch.TrySend(k);
        }
      },
      "dial fallback ticker");

  auto family = [race, remaining, network, port, opt, per_family](std::vector<Addr> list,
                                                                   bool primary) -> Task<void> {
    auto r = co_await per_family(race->ctx, network, list, port, opt);
    race->Offer({std::move(r), primary});
    if (--*remaining == 0) {
      std::lock_guard lk(race->mu);
      if (!race->done) race->ch.TrySend(std::monostate{});
    }
  };
  // Each task holds its own copy of `family`: the captures must outlive this dial, which returns
  // as soon as the primary family answers.
  runtime::Spawn(ex, [family, v4, v4_primary] { return family(v4, v4_primary); }, "dial family");
  runtime::Spawn(ex, [family, v6, v6_primary] { return family(v6, v6_primary); }, "dial family");

  auto finish = [&] {
    tick_stop->Set(true);
    race->Finish();
  };
  std::vector<Error> errs;
  net::ConnPtr fallback;
  for (;;) {
    auto v = co_await race->ch.Receive();
    if (!v) {  // cannot happen: the channel is never closed
      finish();
      co_return Fail(v.error());
    }
    if (std::holds_alternative<int>(*v)) {
      if (fallback) {
        finish();
        co_return fallback;
      }
      continue;
    }
    if (std::holds_alternative<std::monostate>(*v)) {
      finish();
      if (fallback) co_return fallback;
      co_return Fail(Error::Join(std::move(errs)));
    }
    auto& d = std::get<DialResult>(*v);
    if (!d.conn) {
      Error e = Errorf("connect failed: %w", d.conn.error());
      if (d.primary) {
        errs.insert(errs.begin(), e);
      } else {
        errs.push_back(e);
      }
      continue;
    }
    if (d.primary) {
      finish();
      if (fallback) {
        runtime::Spawn(
            ex,
            [fb = fallback]() -> Task<void> {
              (void)fb->Close();
              co_return;
            },
            "close dial fallback");
      }
      co_return *d.conn;
    }
    fallback = *d.conn;
  }
}

struct ParsedAddr {
  std::vector<Addr> ips;
  uint16_t port = 0;
};

Task<Result<ParsedAddr>> ResolveDestination(const context::Context& ctx, const std::string& network,
                                            const netip::Destination& dest, const Options& opt) {
  Family fam = Family::kAll;
  if (network == "tcp4" || network == "udp4") fam = Family::kV4;
  if (network == "tcp6" || network == "udp6") fam = Family::kV6;
  ResolverPtr resolver = opt.resolver ? opt.resolver : SnapshotOf(opt)->proxy_server_host_resolver;
  auto ips = co_await ResolveIP(ctx, resolver, dest, fam);
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  ParsedAddr out;
  for (auto& ip : *ips) out.ips.push_back(ip.Unmap());
  out.port = dest.port;
  co_return out;
}

}  // namespace

Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                       const std::string& address, std::vector<Option> opts) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(hp->port, &used);
    if (used != hp->port.size() || port < 0 || port > 65535) throw std::invalid_argument("port");
  } catch (...) {
    co_return Fail(Errorf("dial %s: unknown port %s", network, hp->port));
  }
  co_return co_await DialContext(
      ctx, std::move(network), netip::Destination::FromHost(hp->host, static_cast<uint16_t>(port)),
      std::move(opts));
}

Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, std::string network,
                                       const netip::Destination& dest, std::vector<Option> opts) {
  Options opt = Apply(opts);
  if (auto s = CheckOptions(opt); !s) co_return Fail(s.error());
  // One dial reads one snapshot of the settings, whatever is applied while it runs.
  opt.settings = std::make_shared<Settings>(*opt.settings->Load());
  if (opt.network == 4 || opt.network == 6) {
    char digit = opt.network == 4 ? '4' : '6';
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::string(1, digit);
  }
  auto parsed = co_await ResolveDestination(ctx, network, dest, opt);
  if (!parsed) co_return Fail(parsed.error());
  bool concurrent = SnapshotOf(opt)->tcp_concurrent;
  if (network == "tcp" || network == "udp") {
    if (!concurrent) {
      co_return co_await DualStack(ctx, network, parsed->ips, parsed->port, opt, &Serial);
    }
    if (opt.prefer == 0) co_return co_await Parallel(ctx, network, parsed->ips, parsed->port, opt);
    co_return co_await DualStack(ctx, network, parsed->ips, parsed->port, opt, &Parallel);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await Parallel(ctx, network, parsed->ips, parsed->port, opt);
    co_return co_await Serial(ctx, network, parsed->ips, parsed->port, opt);
  }
  co_return Fail(ErrInvalidNetworkStack());
}

Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                              const std::string& network,
                                              const std::string& address, const AddrPort& remote,
                                              std::vector<Option> opts) {
  Options opt = Apply(opts);
  if (auto s = CheckOptions(opt); !s) co_return Fail(s.error());
  ListenConfig lc;
  lc.clock = ClockOf(opt, ctx);
  if (opt.addrReuse) {
    lc.control = [](const context::Context&, const std::string&, const std::string&,
                    int fd) -> Status {
      int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return Fail(net::SysError("setsockopt", std::error_code(errno, std::system_category())));
      }
      return Ok();
    };
  }
  std::string addr = address;
  Addr rip = remote.addr().Unmap();
  std::string ifname;
  auto settings = SnapshotOf(opt);
  if (!rip.IsLoopback()) ifname = FindInterface(opt, *settings, rip);
  if (!ifname.empty()) {
    auto interfaces = InterfacesOf(*settings, lc.clock);
    auto r = opt.fallbackBind
                 ? FallbackBindIfaceToListenConfig(*interfaces, ifname, lc, network, addr, remote)
                 : BindIfaceToListenConfig(*interfaces, ifname, lc, network, addr, remote,
                                           opt.optionSetter);
    if (!r) co_return Fail(r.error());
    addr = *r;
  }
  int mark = opt.routingMark ? opt.routingMark : settings->routing_mark;
  if (mark != 0) WarnRoutingMark();
  auto ex = co_await asio::this_coro::executor;
  co_return lc.ListenPacket(ctx, ex, network, addr);
}

}  // namespace orvane::component::dialer
