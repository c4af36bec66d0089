#include "adapter/outbound/base.h"

#include "common/errors/require.h"
#include "common/jsonw/jsonw.h"
#include "common/net/deadline/deadline.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/packet/packet.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/conns.h"
#include "common/netip/hostport.h"
#include "constant/custom_addr.h"

namespace orvane::adapter::outbound {

using constant::DNSPrefer;

const Error& ErrNotSupport() {
  static const Error e = Error::New("no support");
  return e;
}

const structure::Fields& BasicOption::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&BasicOption::tfo>("TFO", R"(proxy:"tfo,omitempty")"),
      structure::Field<&BasicOption::mptcp>("MPTCP", R"(proxy:"mptcp,omitempty")"),
      structure::Field<&BasicOption::interface_name>("Interface",
                                                     R"(proxy:"interface-name,omitempty")"),
      structure::Field<&BasicOption::routing_mark>("RoutingMark",
                                                   R"(proxy:"routing-mark,omitempty")"),
      structure::Field<&BasicOption::ip_version>("IPVersion", R"(proxy:"ip-version,omitempty")"),
      structure::Field<&BasicOption::dialer_proxy>("DialerProxy",
                                                   R"(proxy:"dialer-proxy,omitempty")"),
  };
  return f;
}

namespace {

// The engine's socket dialer with fixed options, as an engine Dialer.
class PlainDialer final : public constant::Dialer {
 public:
  explicit PlainDialer(std::vector<dialer::Option> opts) : opts_(std::move(opts)) {}
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override {
    return dialer::DialContext(ctx, network, dest, opts_);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override {
    return dialer::ListenPacket(ctx, network, address, raddr, opts_);
  }

 private:
  std::vector<dialer::Option> opts_;
};

const context::Key<int> kDialerProxyDepth;

// Counts the dialer-proxy links a dial has passed in its context.
class DepthLimitedDialer final : public constant::Dialer {
 public:
  DepthLimitedDialer(constant::DialerPtr next, std::string name)
      : next_(std::move(next)), name_(std::move(name)) {}
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override {
    auto inner = Enter(ctx);
    if (!inner) co_return Fail(inner.error());
    co_return co_await next_->DialContext(*inner, network, dest);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override {
    auto inner = Enter(ctx);
    if (!inner) co_return Fail(inner.error());
    co_return co_await next_->ListenPacket(*inner, network, address, raddr);
  }

 private:
  Result<context::Context> Enter(const context::Context& ctx) const {
    const int* d = ctx.Value(kDialerProxyDepth);
    int depth = d ? *d : 0;
    if (depth >= kMaxDialerProxyDepth) return Fail(ErrDialerProxyDepth(name_));
    return context::WithValue(ctx, kDialerProxyDepth, depth + 1);
  }
  constant::DialerPtr next_;
  std::string name_;
};

}  // namespace

Error ErrDialerProxyDepth(const std::string& name) {
  return Errorf("dialer-proxy: chain longer than %d links through [%s], a cycle?",
                kMaxDialerProxyDepth, name);
}

constant::DialerPtr BasicOption::NewDialer(const Environment& env,
                                           std::vector<dialer::Option> opts) const {
  if (!dialer_proxy.empty()) {
    return std::make_shared<DepthLimitedDialer>(
        std::make_shared<component::proxydialer::ByNameProxyDialer>(dialer_proxy, tunnel_for_api,
                                                                    env.tracker),
        dialer_proxy);
  }
  auto engine = env.EngineOptions();
  opts.insert(opts.end(), engine.begin(), engine.end());
  return std::make_shared<PlainDialer>(std::move(opts));
}

std::vector<dialer::Option> Environment::EngineOptions() const {
  std::vector<dialer::Option> o = {dialer::WithSettings(dial_settings), dialer::WithClock(clock)};
  if (net_dialer) o.push_back(dialer::WithNetDialer(net_dialer));
  return o;
}

netip::Destination DestinationOf(const constant::Metadata& m) {
  if (!m.host.empty()) return netip::Destination{m.host, {}, m.dst_port};
  return netip::Destination::FromAddrPort(netip::AddrPortFrom(m.dst_ip, m.dst_port));
}

Base::Base(BaseOption opt, EnvironmentPtr env)
    : Base(std::move(opt), std::move(env), utils::NewUUIDV4()) {}

EnvironmentPtr RequireEnvironment(EnvironmentPtr env, std::string_view owner) {
  (void)clock::Require(env ? env->clock : nullptr, owner);
  RequireParts(owner, {
      {env->default_resolver != nullptr, "default resolver"},
      {env->direct_resolver != nullptr, "direct resolver"},
      {env->proxy_server_resolver != nullptr, "proxy-server resolver"},
      {env->dns != nullptr, "dns service"},
      {env->tracker != nullptr, "dialer tracker"},
      {env->dial_settings != nullptr, "dial settings"},
  });
  return env;
}

Error ErrNoTrustPool(std::string_view owner) {
  return Errorf("%s: no trust pool given", std::string(owner));
}

Error ErrNoBrowserWords(std::string_view owner) {
  return Errorf("%s: no browser-hello words given", std::string(owner));
}

Base::Base(BaseOption opt, EnvironmentPtr env, utils::UUID id)
    : opt_(std::move(opt)), env_(RequireEnvironment(std::move(env), "outbound")), id_(id) {}

Task<Result<constant::ConnPtr>> Base::DialContext(const context::Context&,
                                                  const constant::Metadata&) {
  co_return Fail(ErrNotSupport());
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(const context::Context&,
                                                                const constant::Metadata&) {
  co_return Fail(ErrNotSupport());
}

Result<std::string> Base::MarshalJSON() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(constant::String(opt_.type));
  w.Key("id");
  w.String(Id());
  w.EndObject();
  return w.Take();
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo i;
  i.xudp = opt_.xudp;
  i.tfo = opt_.tfo;
  i.mptcp = opt_.mptcp;
  i.interface_name = opt_.interface_name;
  i.routing_mark = opt_.routing_mark;
  i.provider_name = opt_.provider_name;
  return i;
}

std::vector<dialer::Option> Base::DialOptions() const {
  // The engine's settings and the proxy-server resolver first: an outbound that dials by itself
  // (the QUIC-based ones) passes these options straight to the dialer, and a server given by
  // name resolves through them.
  std::vector<dialer::Option> o = {dialer::WithSettings(env_->dial_settings),
                                   dialer::WithClock(env_->clock),
                                   dialer::WithResolver(env_->proxy_server_resolver)};
  if (!opt_.interface_name.empty()) o.push_back(dialer::WithInterface(opt_.interface_name));
  if (opt_.routing_mark != 0)
    o.push_back(dialer::WithRoutingMark(static_cast<int>(opt_.routing_mark)));
  switch (opt_.prefer) {
    case DNSPrefer::kIPv4Only:
      o.push_back(dialer::WithOnlySingleStack(true));
      break;
    case DNSPrefer::kIPv6Only:
      o.push_back(dialer::WithOnlySingleStack(false));
      break;
    case DNSPrefer::kIPv4Prefer:
      o.push_back(dialer::WithPreferIPv4());
      break;
    case DNSPrefer::kIPv6Prefer:
      o.push_back(dialer::WithPreferIPv6());
      break;
    case DNSPrefer::kDualStack:
      break;
  }
  if (opt_.tfo) o.push_back(dialer::WithTFO(true));
  if (opt_.mptcp) o.push_back(dialer::WithMPTCP(true));
  return o;
}

Task<Status> Base::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  if (m.dst_ip.IsValid()) co_return Ok();
  auto ip = co_await ResolveIPWithResolver(ctx, m.host, opt_.prefer, env_->default_resolver);
  if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
  m.dst_ip = *ip;
  co_return Ok();
}

Task<Result<netip::Addr>> ResolveIPWithResolver(const context::Context& ctx,
                                                const std::string& host, DNSPrefer prefer,
                                                const dialer::ResolverPtr& r) {
  dialer::Family family = dialer::Family::kAll;
  if (prefer == DNSPrefer::kIPv4Only) family = dialer::Family::kV4;
  if (prefer == DNSPrefer::kIPv6Only) family = dialer::Family::kV6;
  auto ips = co_await dialer::ResolveIP(ctx, r, host, family);
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(dialer::ErrNoIPAddress());
  bool want6 = prefer == DNSPrefer::kIPv6Prefer || prefer == DNSPrefer::kIPv6Only;
  for (const auto& ip : *ips) {
    if (ip.Unmap().Is6() == want6) co_return ip;
  }
  co_return ips->front();
}

Task<Result<netip::AddrPort>> ResolveUDPAddr(const context::Context& ctx, const Environment& env,
                                             const std::string& address, DNSPrefer prefer) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ip = co_await ResolveIPWithResolver(ctx, hp->host, prefer, env.proxy_server_resolver);
  if (!ip) co_return Fail(ip.error());
  auto port = structure::ParseUint(hp->port, 16);
  if (!port) co_return Fail(port.error());
  co_return netip::AddrPortFrom(*ip, static_cast<uint16_t>(*port));
}

Result<std::vector<uint8_t>> SerializesSocksAddr(const constant::Metadata& m) {
  std::string out;
  if (auto s = DestinationOf(m).AppendSocks(out); !s) return Fail(s.error());
  return std::vector<uint8_t>(out.begin(), out.end());
}

bool IsSystemSocket(const net::ConnPtr& c) {
  for (net::ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (dynamic_cast<net::TCPConn*>(cur.get())) return true;
    if (!cur->ReaderReplaceable()) return false;
  }
  return false;
}

bool IsSystemSocket(const net::PacketConnPtr& c) {
  for (net::PacketConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (dynamic_cast<net::UDPConn*>(cur.get())) return true;
    if (!cur->ReaderReplaceable()) return false;
  }
  return false;
}

namespace {

class OutConn final : public constant::Conn, public RefHolder {
 public:
  OutConn(net::ConnPtr next, std::string adapter_addr)
      : next_(std::move(next)), adapter_addr_(std::move(adapter_addr)) {}

  // net::Conn
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return next_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return next_->Write(b); }
  Status Close() override { return next_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return next_->RemoteAddr(); }
  Status SetDeadline(net::TimePoint t) override { return next_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return next_->SetWriteDeadline(t); }
  Task<Status> ReadBuffer(buf::Buffer& b) override { return next_->ReadBuffer(b); }
  Task<Status> WriteBuffer(buf::Buffer b) override { return next_->WriteBuffer(std::move(b)); }
  net::ConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return next_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return next_->RearHeadroom(); }
  // constant::Conn
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    pd_chain_.push_back(a.ProxyInfo().provider_name);
  }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pd_chain_; }
  std::string RemoteDestination() const override {
    if (auto ra = next_->RemoteAddr()) {
      constant::Metadata m;
      if (m.SetRemoteAddr(ra) && (!m.host.empty() || m.dst_ip.IsValid())) {
        return !m.host.empty() ? m.host : m.dst_ip.String();
      }
    }
    auto hp = netip::SplitHostPort(adapter_addr_);
    return hp ? hp->host : std::string();
  }
  // RefHolder
  void AddRef(std::shared_ptr<const void> ref) override {
    next_ = std::make_shared<net::wrap::RefConn>(std::move(next_), std::move(ref));
  }

 private:
  net::ConnPtr next_;
  constant::Chain chain_, pd_chain_;
  std::string adapter_addr_;
};

class OutPacketConn final : public constant::PacketConn, public RefHolder {
 public:
  OutPacketConn(net::PacketConnPtr next, std::shared_ptr<ProxyAdapter> a)
      : next_(std::move(next)),
        adapter_name_(a->Name()),
        conn_id_(utils::NewUUIDV4().String()),
        adapter_addr_(a->Addr()),
        adapter_(std::move(a)) {}

  // net::PacketConn
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    return next_->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    return next_->WriteTo(b, addr);
  }
  Task<Result<net::Datagram>> WaitReadFrom() override { return next_->WaitReadFrom(); }
  Status Close() override { return next_->Close(); }
  net::NetAddrPtr LocalAddr() const override {
    return constant::NewCustomAddr(adapter_name_, conn_id_, next_->LocalAddr());
  }
  Status SetDeadline(net::TimePoint t) override { return next_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return next_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return next_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return next_->RearHeadroom(); }
  // constant::PacketConn
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    pd_chain_.push_back(a.ProxyInfo().provider_name);
  }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pd_chain_; }
  std::string RemoteDestination() const override {
    auto hp = netip::SplitHostPort(adapter_addr_);
    return hp ? hp->host : std::string();
  }
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return adapter_->ResolveUDP(ctx, m);
  }
  // RefHolder
  void AddRef(std::shared_ptr<const void> ref) override {
    next_ = net::packet::NewRefPacketConn(std::move(next_), std::move(ref));
  }

 private:
  net::PacketConnPtr next_;
  constant::Chain chain_, pd_chain_;
  std::string adapter_name_;
  std::string conn_id_;
  std::string adapter_addr_;
  std::shared_ptr<ProxyAdapter> adapter_;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a, clock::ClockPtr clock) {
  if (!IsSystemSocket(c)) c = net::deadline::NewDeadlineConn(std::move(c), std::move(clock));
  auto out = std::make_shared<OutConn>(std::move(c), a.Addr());
  out->AppendToChains(a);
  return out;
}

constant::ConnPtr NewConn(net::ConnPtr c, const Base& a) {
  return NewConn(std::move(c), a, a.Env().Clock());
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr c, std::shared_ptr<ProxyAdapter> a,
                                      clock::ClockPtr clock) {
  bool socket = IsSystemSocket(c);
  net::PacketConnPtr pc = net::packet::NewEnhancePacketConn(c);
  if (!socket) pc = net::deadline::NewEnhancePacketConn(std::move(pc), std::move(clock));
  auto out = std::make_shared<OutPacketConn>(std::move(pc), a);
  out->AppendToChains(*a);
  return out;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr c, std::shared_ptr<Base> a) {
  auto clock = a->Env().Clock();
  return NewPacketConn(std::move(c), std::shared_ptr<ProxyAdapter>(std::move(a)), std::move(clock));
}

}  // namespace orvane::adapter::outbound
