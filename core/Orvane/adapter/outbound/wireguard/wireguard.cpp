#include "adapter/outbound/wireguard/wireguard.h"

#include <boost/asio/this_coro.hpp>

#include "common/base64/base64.h"
#include "common/bytes/hex.h"
#include "common/strings/strings.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapter_type.h"
#include "log/log.h"

namespace orvane::adapter::outbound {

namespace wg = transport::wireguard;
namespace ipstack = component::ipstack;
using namespace std::chrono_literals;

namespace {

// Base64 (standard, padded) to lower-case hex; the decoder's error when it is no base64.
Result<std::string> KeyToHex(std::string_view b64) {
  auto raw = base64::Decode(base64::kStdEncoding, b64);
  if (!raw) return Fail(raw.error());
  return bytes::HexEncode(*raw);
}

bool AllIPv4(const std::vector<netip::Prefix>& p, bool* any4, bool* any6) {
  *any4 = *any6 = false;
  for (const auto& x : p) (x.addr().Unmap().Is4() ? *any4 : *any6) = true;
  return !*any6;
}

std::array<uint8_t, 3> Reserved3(const std::vector<uint8_t>& r) {
  std::array<uint8_t, 3> out{};
  if (r.size() == 3) std::copy(r.begin(), r.end(), out.begin());
  return out;
}

bool IsClosedLike(const Error& e) {
  return Is(e, net::ErrClosed()) || Is(e, net::ErrEOF()) || Is(e, net::ErrCanceled()) || e.Timeout();
}

int64_t Ticks(clock::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

const structure::Fields& IPStackOption::StructureFields() {
  using T = IPStackOption;
  static const structure::Fields f = {
      structure::Field<&T::mode>("Mode", R"(proxy:"mode,omitempty")"),
      structure::Field<&T::congestion_controller>("CongestionController",
                                                  R"(proxy:"congestion-controller,omitempty")"),
  };
  return f;
}

void IPStackOption::Normalize() {
  mode = strings::ToLower(mode);
  congestion_controller = strings::ToLower(congestion_controller);
  if (mode.empty()) mode = "auto";
}

Status IPStackOption::Validate() const {
  if (mode != "auto" && mode != "gvisor" && mode != "mips")
    return Fail(Errorf("invalid IP stack mode %q; expected auto, gvisor, or mips", mode));
  const auto& c = congestion_controller;
  if (!c.empty() && c != "cubic" && c != "reno" && c != "bbr" && c != "bbr3")
    return Fail(Errorf("invalid IP stack congestion controller %q; expected cubic, reno, bbr, or bbr3", c));
  return Ok();
}

const structure::Fields& WireGuardPeerOption::StructureFields() {
  using T = WireGuardPeerOption;
  static const structure::Fields f = {
      structure::Field<&T::server>("Server", R"(proxy:"server,omitempty")"),
      structure::Field<&T::port>("Port", R"(proxy:"port,omitempty")"),
      structure::Field<&T::public_key>("PublicKey", R"(proxy:"public-key,omitempty")"),
      structure::Field<&T::pre_shared_key>("PreSharedKey", R"(proxy:"pre-shared-key,omitempty")"),
      structure::Field<&T::reserved>("Reserved", R"(proxy:"reserved,omitempty")"),
      structure::Field<&T::allowed_ips>("AllowedIPs", R"(proxy:"allowed-ips,omitempty")"),
  };
  return f;
}

const structure::Fields& AmneziaWGOption::StructureFields() {
  using T = AmneziaWGOption;
  static const structure::Fields f = {
      structure::Field<&T::version>("Version", R"(proxy:"version,omitempty")"),
      structure::Field<&T::jc>("JC", R"(proxy:"jc,omitempty")"),
      structure::Field<&T::jmin>("JMin", R"(proxy:"jmin,omitempty")"),
      structure::Field<&T::jmax>("JMax", R"(proxy:"jmax,omitempty")"),
      structure::Field<&T::s1>("S1", R"(proxy:"s1,omitempty")"),
      structure::Field<&T::s2>("S2", R"(proxy:"s2,omitempty")"),
      structure::Field<&T::s3>("S3", R"(proxy:"s3,omitempty")"),
      structure::Field<&T::s4>("S4", R"(proxy:"s4,omitempty")"),
      structure::Field<&T::h1>("H1", R"(proxy:"h1,omitempty")"),
      structure::Field<&T::h2>("H2", R"(proxy:"h2,omitempty")"),
      structure::Field<&T::h3>("H3", R"(proxy:"h3,omitempty")"),
      structure::Field<&T::h4>("H4", R"(proxy:"h4,omitempty")"),
      structure::Field<&T::i1>("I1", R"(proxy:"i1,omitempty")"),
      structure::Field<&T::i2>("I2", R"(proxy:"i2,omitempty")"),
      structure::Field<&T::i3>("I3", R"(proxy:"i3,omitempty")"),
      structure::Field<&T::i4>("I4", R"(proxy:"i4,omitempty")"),
      structure::Field<&T::i5>("I5", R"(proxy:"i5,omitempty")"),
      structure::Field<&T::j1>("J1", R"(proxy:"j1,omitempty")"),
      structure::Field<&T::j2>("J2", R"(proxy:"j2,omitempty")"),
      structure::Field<&T::j3>("J3", R"(proxy:"j3,omitempty")"),
      structure::Field<&T::itime>("Itime", R"(proxy:"itime,omitempty")"),
      structure::Field<&T::header_protection_key>("HeaderProtectionKey",
                                                  R"(proxy:"header-protection-key,omitempty")"),
      structure::Field<&T::content_padding_addition>(
          "ContentPaddingAddition", R"(proxy:"content-padding-addition,omitempty")"),
      structure::Field<&T::rekey_after_time>("RekeyAfterTime", R"(proxy:"rekey-after-time,omitempty")"),
      structure::Field<&T::rekey_timeout>("RekeyTimeout", R"(proxy:"rekey-timeout,omitempty")"),
      structure::Field<&T::reject_after_time>("RejectAfterTime", R"(proxy:"reject-after-time,omitempty")"),
      structure::Field<&T::keepalive_timeout>("KeepaliveTimeout", R"(proxy:"keepalive-timeout,omitempty")"),
      structure::Field<&T::max_handshake_attempts>("MaxHandshakeAttempts",
                                                   R"(proxy:"max-handshake-attempts,omitempty")"),
      structure::Field<&T::random_trailers>("RandomTrailers", R"(proxy:"random-trailers,omitempty")"),
      structure::Field<&T::disable_cookies>("DisableCookies", R"(proxy:"disable-cookies,omitempty")"),
  };
  return f;
}

const structure::Fields& WireGuardOption::StructureFields() {
  using T = WireGuardOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Embed<&T::peer>("WireGuardPeerOption"),
      structure::Field<&T::ip>("Ip", R"(proxy:"ip,omitempty")"),
      structure::Field<&T::ipv6>("Ipv6", R"(proxy:"ipv6,omitempty")"),
      structure::Field<&T::private_key>("PrivateKey", R"(proxy:"private-key,omitempty")"),
      structure::Field<&T::workers>("Workers", R"(proxy:"workers,omitempty")"),
      structure::Field<&T::mtu>("MTU", R"(proxy:"mtu,omitempty")"),
      structure::Field<&T::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&T::persistent_keepalive>("PersistentKeepalive",
                                                 R"(proxy:"persistent-keepalive,omitempty")"),
      structure::Field<&T::ip_stack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
      structure::Field<&T::amnezia_wg_option>("AmneziaWGOption", R"(proxy:"amnezia-wg-option,omitempty")"),
      structure::Field<&T::peers>("Peers", R"(proxy:"peers,omitempty")"),
      structure::Field<&T::remote_dns_resolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field<&T::dns>("Dns", R"(proxy:"dns,omitempty")"),
      structure::Field<&T::refresh_server_ip_interval>(
          "RefreshServerIPInterval", R"(proxy:"refresh-server-ip-interval,omitempty")"),
  };
  return f;
}

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!ip.empty()) {
    std::string s = ip.find('/') == std::string::npos ? ip + "/32" : ip;
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(Errorf("ip address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (!ipv6.empty()) {
    std::string s = ipv6.find('/') == std::string::npos ? ipv6 + "/128" : ipv6;
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(Errorf("ipv6 address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail("missing local address");
  return out;
}

WireGuard::WireGuard(BaseOption base, EnvironmentPtr env, WireGuardOption opt)
    : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy), option_(std::move(opt)) {}

WireGuard::~WireGuard() { (void)Close(); }

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "wireguard outbound");
  const std::string addr = ServerAddress(opt.peer.server, opt.peer.port);
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kWireGuard, opt.udp);
  base.tfo = base.mptcp = false;
  BasicOption basic = opt.basic;
  if (!opt.peer.reserved.empty() && opt.peer.reserved.size() != 3)
    return Fail(Error::New("invalid reserved value, required 3 bytes, got " +
                           std::to_string(opt.peer.reserved.size())));
  auto out = MakeProtocolOutbound<WireGuard>(basic, std::move(base), env, WireGuardOption{});
  WireGuardOption& o = out->option_;
  o = std::move(opt);
  if (o.peers.size() < 2) out->connect_addr_ = o.peers.empty() ? o.peer.Addr() : o.peers[0].Addr();

  // The binding: datagrams through the base's dialer behind the failure back-off.
  auto clk = env->Clock();
  auto slow = std::make_shared<component::slowdown::SlowDownDialer>(out->GetDialer(),
                                                                    component::slowdown::SlowDown::New(clk));
  const std::string name = o.name;
  std::weak_ptr<Environment const> wenv = env;
  wg::PacketConnBind::Options bo;
  bo.clock = clk;
  bo.connected = o.peers.size() < 2;
  bo.reserved = Reserved3(o.peer.reserved);
  bo.parse_reserved = !o.amnezia_wg_option;  // AmneziaWG owns the first word of every datagram
  bo.on_error = [name](const Error& e) {
    if (IsClosedLike(e)) log::Debugln("[WG](%s) connection closed: %s", name, e.Text());
    else log::Errorln("[WG](%s) %s", name, e.Text());
  };
  bo.log_verbose = [name](const std::string& t) { log::Debugln("[WG](%s) %s", name, t); };
  bo.open = [slow, clk](netip::AddrPort remote) -> Task<Result<net::PacketConnPtr>> {
    auto ctx = context::WithClock(context::Background(), clk);
    co_return co_await slow->ListenPacket(ctx, "udp", "", remote);
  };
  out->bind_ = std::make_shared<wg::PacketConnBind>(std::move(bo));
  if (!out->connect_addr_.empty()) {
    if (auto ap = netip::ParseAddrPort(out->connect_addr_); ap) out->bind_->SetConnectAddr(*ap);
  }

  auto prefixes = o.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  out->local_prefixes_ = *prefixes;

  auto pk = KeyToHex(o.private_key);
  if (!pk) return Fail(Errorf("decode private key: %w", pk.error()));
  o.private_key = *pk;
  if (!o.peers.empty()) {
    for (size_t i = 0; i < o.peers.size(); ++i) {
      auto& p = o.peers[i];
      auto pub = KeyToHex(p.public_key);
      if (!pub) return Fail(Errorf("decode public key for peer %d: %w", int(i), pub.error()));
      p.public_key = *pub;
      if (!p.pre_shared_key.empty()) {
        auto psk = KeyToHex(p.pre_shared_key);
        if (!psk) return Fail(Errorf("decode pre shared key for peer %d: %w", int(i), psk.error()));
        p.pre_shared_key = *psk;
      }
      if (p.allowed_ips.empty()) return Fail(Error::New("missing allowed_ips for peer " + std::to_string(i)));
      if (!p.reserved.empty() && p.reserved.size() != 3)
        return Fail(Error::New("invalid reserved value for peer " + std::to_string(i) +
                               ", required 3 bytes, got " + std::to_string(p.reserved.size())));
    }
  } else {
    auto pub = KeyToHex(o.peer.public_key);
    if (!pub) return Fail(Errorf("decode peer public key: %w", pub.error()));
    o.peer.public_key = *pub;
    if (!o.peer.pre_shared_key.empty()) {
      auto psk = KeyToHex(o.peer.pre_shared_key);
      if (!psk) return Fail(Errorf("decode pre shared key: %w", psk.error()));
      o.peer.pre_shared_key = *psk;
    }
  }
  if (o.amnezia_wg_option && !o.amnezia_wg_option->header_protection_key.empty()) {
    auto k = KeyToHex(o.amnezia_wg_option->header_protection_key);
    if (!k) return Fail(Errorf("decode header protection key: %w", k.error()));
    o.amnezia_wg_option->header_protection_key = *k;
  }
  o.ip_stack.Normalize();
  if (auto s = o.ip_stack.Validate(); !s) return Fail(s.error());

  // The stack's settings are checked now; the stack itself starts on the executor of the first
  // dial, which then runs the device too.
  auto& so = out->stack_options_;
  so.local_prefixes = out->local_prefixes_;
  so.mtu = uint32_t(o.mtu > 0 ? o.mtu : 1408);
  so.clock = clk;
  // The stack's TCP senders at the debug level, a line a second each.
  so.sender_trace = [name](const std::string& t) {
    if (log::Level() == log::LogLevel::kDebug) log::Debugln("[WG](%s) %s", name, t);
  };
  so.congestion = ipstack::CongestionFor(o.ip_stack.mode, o.ip_stack.congestion_controller);
  if (o.mtu < 0 || o.mtu > 65535) return Fail(Errorf("create WireGuard stack: %w", Error::New("mtu out of range")));
  if (auto s = ipstack::ValidateOptions(so); !s) return Fail(Errorf("create WireGuard stack: %w", s.error()));

  // The own resolver: the `dns` servers, asked through this outbound; AAAA answers only when the
  // tunnel has an IPv6 address to reach them from.
  if (o.remote_dns_resolve && !o.dns.empty()) {
    auto servers = ParseRemoteDNS(o.dns);
    if (!servers) return Fail(servers.error());
    out->resolver_ = NewRemoteResolver(std::move(*servers), out->weak_from_this(),
                                       AnyIPv6(out->local_prefixes_), env);
  }
  return out;
}

wg::DevicePtr WireGuard::Device() const {
  std::lock_guard lk(mu_);
  return device_;
}

Task<Result<netip::AddrPort>> WireGuard::Resolve(const context::Context& ctx, const std::string& endpoint) {
  if (auto ap = netip::ParseAddrPort(endpoint); ap) co_return netip::AddrPort(ap->addr().Unmap(), ap->port());
  auto r = co_await ResolveUDPAddr(ctx, Env(), endpoint, Prefer());
  if (!r) co_return Fail(r.error());
  co_return netip::AddrPort(r->addr().Unmap(), r->port());
}

Task<Result<std::string>> WireGuard::GenIpcConf(const context::Context& ctx, bool update_only) {
  const auto& o = option_;
  std::string s;
  if (!update_only) {
    s += "private_key=" + o.private_key + "\n";
    if (o.amnezia_wg_option) {
      const auto& a = *o.amnezia_wg_option;
      auto num = [&](const char* k, int64_t v) {
        if (v != 0) s += std::string(k) + "=" + std::to_string(v) + "\n";
      };
      auto txt = [&](const char* k, const std::string& v) {
        if (!v.empty()) s += std::string(k) + "=" + v + "\n";
      };
      num("jc", a.jc);
      num("jmin", a.jmin);
      num("jmax", a.jmax);
      num("s1", a.s1);
      num("s2", a.s2);
      num("s3", a.s3);
      num("s4", a.s4);
      txt("h1", a.h1);
      txt("h2", a.h2);
      txt("h3", a.h3);
      txt("h4", a.h4);
      txt("i1", a.i1);
      txt("i2", a.i2);
      txt("i3", a.i3);
      txt("i4", a.i4);
      txt("i5", a.i5);
      txt("j1", a.j1);
      txt("j2", a.j2);
      txt("j3", a.j3);
      num("itime", a.itime);
      txt("header_protection_key", a.header_protection_key);
      txt("content_padding_addition", a.content_padding_addition);
      txt("rekey_after_time", a.rekey_after_time);
      txt("rekey_timeout", a.rekey_timeout);
      txt("reject_after_time", a.reject_after_time);
      txt("keepalive_timeout", a.keepalive_timeout);
      txt("max_handshake_attempts", a.max_handshake_attempts);
      if (a.random_trailers) s += "random_trailers=1\n";
      if (a.disable_cookies) s += "disable_cookies=1\n";
    }
  }
  if (!o.peers.empty()) {
    for (size_t i = 0; i < o.peers.size(); ++i) {
      const auto& p = o.peers[i];
      const std::string ep = p.Addr();
      auto r = co_await Resolve(ctx, ep);
      if (!r) co_return Fail(Errorf("resolve endpoint domain for peer %d: %w", int(i), r.error()));
      auto it = server_addr_map_.find(ep);
      if (it == server_addr_map_.end() || it->second != *r) server_addr_map_[ep] = *r;
      else if (update_only) continue;
      if (o.peers.size() == 1) bind_->SetConnectAddr(*r);
      s += "public_key=" + p.public_key + "\n";
      if (update_only) s += "update_only=true\n";
      s += "endpoint=" + r->String() + "\n";
      if (p.reserved.size() == 3) bind_->SetReserved(*r, Reserved3(p.reserved));
      if (update_only) continue;
      if (!p.pre_shared_key.empty()) s += "preshared_key=" + p.pre_shared_key + "\n";
      for (const auto& a : p.allowed_ips) s += "allowed_ip=" + a + "\n";
      if (o.persistent_keepalive != 0) s += "persistent_keepalive_interval=" + std::to_string(o.persistent_keepalive) + "\n";
    }
    co_return s;
  }
  auto r = co_await Resolve(ctx, connect_addr_);
  if (!r) co_return Fail(Errorf("resolve endpoint domain: %w", r.error()));
  auto it = server_addr_map_.find(connect_addr_);
  if (it == server_addr_map_.end() || it->second != *r) server_addr_map_[connect_addr_] = *r;
  else if (update_only) co_return std::string();
  bind_->SetConnectAddr(*r);
  s += "public_key=" + o.peer.public_key + "\n";
  if (update_only) s += "update_only=true\n";
  s += "endpoint=" + r->String() + "\n";
  if (update_only) co_return s;
  if (!o.peer.pre_shared_key.empty()) s += "preshared_key=" + o.peer.pre_shared_key + "\n";
  bool any4, any6;
  AllIPv4(local_prefixes_, &any4, &any6);
  if (any4) s += "allowed_ip=0.0.0.0/0\n";
  if (any6) s += "allowed_ip=::/0\n";
  if (o.persistent_keepalive != 0) s += "persistent_keepalive_interval=" + std::to_string(o.persistent_keepalive) + "\n";
  co_return s;
}

Status WireGuard::BuildDevice(const net::Executor& ex) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(net::ErrClosed());
  if (device_) return Ok();
  auto st = ipstack::Stack::New(ex, stack_options_);
  if (!st) return Fail(Errorf("create WireGuard stack: %w", st.error()));
  const std::string name = option_.name;
  wg::DeviceOptions d;
  d.ex = ex;
  d.clock = Env().Clock();
  d.bind = bind_;
  d.stack = *st;
  if (option_.amnezia_wg_option)
    d.engine = option_.amnezia_wg_option->version == 3 ? wg::Engine::kAmneziaCurrent : wg::Engine::kAmneziaFirst;
  d.log_verbose = [name](const std::string& t) { log::Debugln("[WG](%s) %s", name, t); };
  d.log_error = [name](const std::string& t) { log::Errorln("[WG](%s) %s", name, t); };
  auto dev = wg::Device::New(std::move(d));
  if (!dev) {
    (void)(*st)->Close();
    return Fail(Errorf("create WireGuard device: %w", dev.error()));
  }
  stack_ = *st;
  device_ = *dev;
  return Ok();
}

Task<Status> WireGuard::Init0(const context::Context& ctx) {
  if (init_ok_.load()) co_return Ok();
  // One dial configures; the others wait for it and share its cached failure.
  for (;;) {
    {
      std::lock_guard lk(init_mu_);
      if (init_ok_.load()) co_return Ok();
      if (init_err_) co_return Fail(init_err_);
      if (!initializing_) {
        initializing_ = true;
        break;
      }
    }
    if (auto s = co_await Env().Clock()->SleepUntil(Env().Clock()->Now() + 5ms); !s) co_return s;
  }
  auto done = [this](Error err, bool cache) {
    std::lock_guard lk(init_mu_);
    initializing_ = false;
    if (cache) init_err_ = err;
    if (!err) init_ok_.store(true);
  };
  bind_->ClearReserved();
  server_addr_map_.clear();
  auto text = co_await GenIpcConf(ctx, false);
  if (!text) {
    done(text.error(), false);
    co_return Fail(text.error());
  }
  if (auto s = BuildDevice(co_await boost::asio::this_coro::executor); !s) {
    done(s.error(), true);
    co_return s;
  }
  auto dev = Device();
  if (auto s = dev->IpcSet(*text); !s) {
    Error e = Errorf("setup wireguard: %w", s.error());
    done(e, true);
    co_return Fail(e);
  }
  server_addr_time_.store(Ticks(Env().Clock()->Now()));
  dev->Up();
  done(Error(), false);
  co_return Ok();
}

Task<void> WireGuard::UpdateServerAddr(const context::Context& ctx) {
  if (option_.refresh_server_ip_interval == 0) co_return;
  const auto now = Env().Clock()->Now();
  const auto last = clock::TimePoint(clock::Duration(server_addr_time_.load()));
  if (now - last <= std::chrono::seconds(option_.refresh_server_ip_interval)) co_return;
  bool expected = false;
  if (!refreshing_.compare_exchange_strong(expected, true)) co_return;
  auto text = co_await GenIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", option_.name,
                text.error().Text());
  } else if (auto s = Device()->IpcSet(*text); !s) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", option_.name,
                s.error().Text());
  } else {
    server_addr_time_.store(Ticks(Env().Clock()->Now()));
  }
  refreshing_.store(false);
}

Task<Status> WireGuard::Init(const context::Context& ctx) {
  if (auto s = co_await Init0(ctx); !s) co_return s;
  co_await UpdateServerAddr(ctx);
  co_return Ok();
}

bool WireGuard::ByName(const constant::Metadata& m) const {
  return !m.host.empty() && (!m.dst_ip.IsValid() || resolver_.for_dial);
}

Task<Result<netip::Addr>> WireGuard::ResolveHost(const context::Context& ctx, const std::string& host) {
  const auto& r = resolver_.for_dial ? resolver_.for_dial : Env().default_resolver;
  co_return co_await ResolveIPWithResolver(ctx, host, Prefer(), r);
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(const context::Context& ctx,
                                                       const constant::Metadata& m) {
  auto self = Self();
  if (auto s = co_await Init(ctx); !s) co_return Fail(s.error());
  netip::Addr ip = m.dst_ip;
  if (ByName(m)) {
    auto r = co_await ResolveHost(ctx, m.host);
    if (!r) co_return Fail(r.error());
    ip = *r;
  }
  if (!ip.IsValid()) co_return Fail(Errorf("can't resolve ip: no address for %q", m.host));
  ipstack::StackPtr st;
  {
    std::lock_guard lk(mu_);
    st = stack_;
  }
  if (!st) co_return Fail(net::ErrClosed());
  // The dial ends with its context (deadline or cancellation) rather than the stack's own
  // connect timeout.
  auto op = st->DialTCP(netip::AddrPort(ip.Unmap(), m.dst_port));
  auto c = co_await context::Run(ctx, std::move(op));
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error::New("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

Task<Status> WireGuard::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  if (ByName(m)) {
    auto r = co_await ResolveHost(ctx, m.host);
    if (!r) co_return Fail(Errorf("can't resolve ip: %w", r.error()));
    m.dst_ip = *r;
  }
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(const context::Context& ctx,
                                                                     const constant::Metadata& m) {
  auto self = Self();
  if (auto s = co_await Init(ctx); !s) co_return Fail(s.error());
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  ipstack::StackPtr st;
  {
    std::lock_guard lk(mu_);
    st = stack_;
  }
  if (!st) co_return Fail(net::ErrClosed());
  auto pc = st->ListenUDP(0);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), self);
}

Status WireGuard::Close() {
  wg::DevicePtr d;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    d = std::move(device_);
    stack_.reset();
  }
  if (d) (void)d->Close();
  if (bind_) bind_->Close();
  return Ok();
}

void RegisterWireGuard(Registry& r) { r.Register("wireguard", Kind<WireGuardOption>(NewWireGuard)); }

}  // namespace orvane::adapter::outbound
