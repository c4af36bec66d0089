#include "adapter/outbound/vmess/vmess.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/async/async.h"
#include "common/net/wrap/conns.h"
#include "common/netip/hostport.h"
#include "common/utils/hash.h"
#include "constant/adapter_type.h"
#include "transport/mkcp/conn.h"

namespace orvane::adapter::outbound {

namespace vm = transport::vmess;

namespace {

// The SOCKS form of a destination: the host name when there is one, else the IP, else "<nil>".
Result<netip::SocksAddr> SocksAddr(const netip::Destination& d) {
  std::string b;
  if (auto s = d.AppendSocks(b); !s) return Fail(s.error());
  return netip::SocksAddr(std::vector<uint8_t>(b.begin(), b.end()));
}

Result<netip::SocksAddr> StreamTarget(const constant::Metadata& m) {
  if (!m.host.empty()) return SocksAddr(netip::Destination::FromHost(m.host, m.dst_port));
  if (m.dst_ip.IsValid()) {
    return netip::SocksAddr::FromAddrPort(netip::AddrPortFrom(m.dst_ip.Unmap(), m.dst_port));
  }
  return SocksAddr(netip::Destination::FromHost("<nil>", m.dst_port));
}

// Plain VMess UDP: the stream carries datagrams to its one destination only; every datagram read
// came from it.
class VmessPacketConn final : public net::PacketConn {
 public:
  VmessPacketConn(net::ConnPtr c, netip::NetAddrPtr remote)
      : c_(std::move(c)), r_addr_(std::move(remote)), r_text_(r_addr_ ? r_addr_->String() : "") {}

  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await c_->Read(b);
    if (!r) co_return Fail(r.error());
    co_return net::ReadFromResult{*r, r_addr_};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    if (addr.String() != r_text_) co_return Fail(ErrVmessMismatchedRemote());
    auto lock = co_await mu_.Lock();
    co_return co_await c_->Write(b);
  }
  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetDeadline(net::TimePoint t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  netip::NetAddrPtr r_addr_;
  std::string r_text_;
  async::Mutex mu_;
};

bool KnownNetwork(const std::string& n) {
  return n == "ws" || n == "http" || n == "h2" || n == "grpc" || n == "kcp" || n == "mkcp" ||
         n == "mekya";
}

}  // namespace

const Error& ErrVmessMismatchedRemote() {
  static const Error e = Error::New("udp packet dropped due to mismatched remote address");
  return e;
}

const structure::Fields& VmessOption::StructureFields() {
  using V = VmessOption;
  static const structure::Fields f = {
      structure::Embed<&V::basic>("BasicOption"),
      structure::Field<&V::name>("Name", R"(proxy:"name")"),
      structure::Field<&V::server>("Server", R"(proxy:"server")"),
      structure::Field<&V::port>("Port", R"(proxy:"port")"),
      structure::Field<&V::uuid>("UUID", R"(proxy:"uuid")"),
      structure::Field<&V::alter_id>("AlterID", R"(proxy:"alterId")"),
      structure::Field<&V::cipher>("Cipher", R"(proxy:"cipher")"),
      structure::Field<&V::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&V::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&V::servername>("ServerName", R"(proxy:"servername,omitempty")"),
      structure::Embed<&V::transport>("TransportOptions"),
      structure::Field<&V::packet_addr>("PacketAddr", R"(proxy:"packet-addr,omitempty")"),
      structure::Field<&V::xudp>("XUDP", R"(proxy:"xudp,omitempty")"),
      structure::Field<&V::packet_encoding>("PacketEncoding",
                                            R"(proxy:"packet-encoding,omitempty")"),
      structure::Field<&V::global_padding>("GlobalPadding", R"(proxy:"global-padding,omitempty")"),
      structure::Field<&V::authenticated_length>("AuthenticatedLength",
                                                 R"(proxy:"authenticated-length,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "vmess outbound");
  std::transform(opt.cipher.begin(), opt.cipher.end(), opt.cipher.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const clock::ClockPtr clk = env->Clock();
  auto client = vm::Client::New(opt.uuid, opt.cipher, static_cast<size_t>(std::max<int64_t>(opt.alter_id, 0)),
                                {.global_padding = opt.global_padding,
                                 .authenticated_length = opt.authenticated_length,
                                 .now = [clk] { return clk->WallNow(); }});
  if (!client) return Fail(client.error());

  if (opt.packet_encoding == "xudp") {
    opt.xudp = true;
  } else if (opt.packet_encoding == "packet" || opt.packet_encoding == "packetaddr") {
    opt.packet_addr = true;
  }
  if (opt.xudp) opt.packet_addr = false;

  std::string addr = ServerAddress(opt.server, opt.port);
  auto& net = opt.transport.net;
  if (!KnownNetwork(net.network)) net.network.clear();  // TCP
  if (net.network == "h2" && net.h2_opts.host.empty()) {
    net.h2_opts.host = {std::string(kVmessH2DefaultHost)};
  }
  auto& alpn = opt.transport.security.alpn;
  if (net.network == "mekya" && alpn.empty()) alpn = {"h2", "http/1.1"};
  // HTTP/2 and gRPC run their TLS with exactly "h2", a websocket with exactly "http/1.1" (the
  // alpn key is not used for them).
  std::vector<std::string> offer = alpn;
  if (net.network == "h2" || net.network == "grpc") offer = {"h2"};
  if (net.network == "ws") offer = {"http/1.1"};
  // A websocket's TLS names servername, else the Host header of its ws-opts, else the server.
  std::string server_name = opt.servername;
  if (server_name.empty() && net.network == "ws") {
    for (const auto& [name, value] : net.ws_opts.headers) {
      if (structure::EqualFold(name, "Host") && !value.empty()) server_name = value;
    }
  }
  if (server_name.empty()) server_name = opt.server;

  auto self_dialer = std::make_shared<stack::SelfDialer>();
  auto st = stack::Stack::Build(opt.transport,
                                {.subject = "vmess " + addr,
                                 .addr = addr,
                                 .tls = opt.tls,
                                 .server_name = server_name,
                                 .alpn = std::move(offer),
                                 .self_dialer = self_dialer},
                                *env);
  if (!st) return Fail(st.error());
  // The one camouflage mode (the stack refused more than one).
  const stack::Stack& s = **st;
  std::string mode;
  if (s.ShadowTLS()) mode = "ShadowTLS";
  else if (s.Restls()) mode = "Restls";
  else if (s.JLS()) mode = "JLS";
  else if (s.Reality()) mode = "REALITY";
  else if (!s.TLSMirror().primary_key.empty()) mode = "TLSMirror";
  if (!mode.empty() && !opt.tls) return Fail(Errorf("%s requires TLS", mode));
  if ((net.network == "kcp" || net.network == "mkcp") &&
      (mode == "JLS" || mode == "ShadowTLS" || mode == "Restls")) {
    return Fail(Errorf("%s only supports TCP transports", mode));
  }

  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kVmess, opt.udp);
  base.xudp = opt.xudp;
  if (net.network == "mekya" && net.mekya_opts.url.empty()) {
    net.mekya_opts.url = "https://" + addr;
  }
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<Vmess>(basic, std::move(base), std::move(env), std::move(opt),
                                         std::move(*client), std::move(*st));
  if (out->Option().transport.net.network == "mekya") {
    if (auto s = out->StartMekya(); !s) return Fail(s.error());
  }
  // A TCP stream through this outbound to "host:port" (the stack's layers that dial again).
  std::weak_ptr<Vmess> weak = out;
  self_dialer->dial = [weak](const context::Context& ctx, const std::string& network,
                             const std::string& address) -> Task<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(net::ErrClosed());
    if (network != "tcp") co_return Fail(Errorf("vmess: cannot dial %s through the outbound", network));
    auto hp = netip::SplitHostPort(address);
    if (!hp) co_return Fail(hp.error());
    constant::Metadata m;
    m.net_work = constant::NetWork::kTCP;
    unsigned port = 0;
    const auto* end = hp->port.data() + hp->port.size();
    if (auto [p, ec] = std::from_chars(hp->port.data(), end, port); ec != std::errc() || p != end || port > 65535) {
      co_return Fail(Errorf("vmess: invalid port in %q", address));
    }
    m.dst_port = uint16_t(port);
    if (auto ip = netip::ParseAddr(hp->host)) {
      m.dst_ip = *ip;
    } else {
      m.host = hp->host;
    }
    auto c = co_await self->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  };
  return out;
}

Status Vmess::StartMekya() {
  const stack::MekyaOptions& o = option_.transport.net.mekya_opts;
  const stack::MKCPOptions& k = o.kcp;
  transport::mekya::Config cfg{.KCP = {.MTU = k.mtu,
                                       .TTI = k.tti,
                                       .UplinkCapacity = k.uplink_capacity,
                                       .DownlinkCapacity = k.downlink_capacity,
                                       .Congestion = k.congestion,
                                       .WriteBuffer = k.write_buffer,
                                       .ReadBuffer = k.read_buffer,
                                       .Seed = k.seed,
                                       .Header = k.header},
                               .URL = o.url,
                               .H2PoolSize = o.h2_pool_size,
                               .MaxWriteDelay = o.max_write_delay,
                               .MaxRequestSize = o.max_request_size,
                               .PollingIntervalInitial = o.polling_interval_initial,
                               .MaxWriteSize = o.max_write_size,
                               .MaxWriteDurationMs = o.max_write_duration_ms,
                               .MaxSimultaneousWriteConnection =
                                   o.max_simultaneous_write_connection,
                               .PacketWritingBuffer = o.packet_writing_buffer};
  // TCP to the server and this outbound's security layer; the TCP connection is closed when the
  // layer fails.
  std::weak_ptr<Vmess> weak = std::static_pointer_cast<Vmess>(Self());
  transport::mekya::DialFunc dial = [weak](const context::Context& ctx)
      -> Task<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(net::ErrClosed());
    auto c = co_await DialServer(*self, ctx);
    if (!c) co_return Fail(c.error());
    auto secured = co_await self->stack_->ApplySecurity(ctx, *c);
    if (!secured) {
      (void)(*c)->Close();
      co_return Fail(secured.error());
    }
    co_return *secured;
  };
  auto client = transport::mekya::Client::New(
      context::WithClock(context::Background(), Env().Clock()), std::move(dial), std::move(cfg),
      Env().Clock());
  if (!client) return Fail(client.error());
  mekya_ = std::move(*client);
  return Ok();
}

Status Vmess::Close() {
  if (stack_) stack_->Close();
  if (mekya_) return mekya_->Close();
  return Ok();
}

Task<Result<net::ConnPtr>> Vmess::DialRaw(const context::Context& ctx) {
  const std::string& network = option_.transport.net.network;
  if (mekya_) {
    auto c = co_await mekya_->Dial(ctx);
    if (!c) co_return Fail(ConnectError(Addr(), c.error()));
    co_return *c;
  }
  if (network != "kcp" && network != "mkcp") co_return co_await DialServer(*this, ctx);
  auto socket = co_await ServerUDPSocket(*this, ctx);
  if (!socket) co_return Fail(socket.error());
  const stack::MKCPOptions& o = option_.transport.net.mkcp_opts;
  transport::mkcp::Config cfg{.MTU = o.mtu,
                              .TTI = o.tti,
                              .UplinkCapacity = o.uplink_capacity,
                              .DownlinkCapacity = o.downlink_capacity,
                              .Congestion = o.congestion,
                              .WriteBuffer = o.write_buffer,
                              .ReadBuffer = o.read_buffer,
                              .Seed = o.seed,
                              .Header = o.header};
  auto session = transport::mkcp::Dial(socket->first, socket->second, std::move(cfg), Env().Clock());
  if (!session) {
    (void)socket->first->Close();
    co_return Fail(session.error());
  }
  co_return net::ConnPtr(std::move(*session));
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(const context::Context& ctx,
                                                   const constant::Metadata& m) {
  auto raw = co_await DialRaw(ctx);
  if (!raw) co_return Fail(raw.error());
  co_return co_await StreamOver(*this, ctx, std::move(*raw), m);
}

Task<Result<net::ConnPtr>> Vmess::StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                                    const constant::Metadata& m) {
  auto layered = co_await Layers(ctx, c);
  if (!layered) co_return Fail(layered.error());
  net::ConnPtr carrier = *layered;
  const bool early = net::wrap::NeedHandshake(carrier);
  const bool udp = m.net_work == constant::NetWork::kUDP;
  auto dst = udp ? Result<netip::SocksAddr>(netip::SocksAddr::FromAddrPort(m.AddrPort()))
                 : StreamTarget(m);
  if (!dst) co_return Fail(ConnectError(Addr(), dst.error()));
  Result<net::ConnPtr> out = Fail(ErrNotSupport());
  auto step = [&]() -> Task<Status> {
    if (udp) {
      out = co_await client_->StreamPacketConn(carrier, *dst, early);
    } else {
      out = co_await client_->StreamConn(carrier, *dst, early);
    }
    if (!out) co_return Fail(out.error());
    co_return Ok();
  };
  // (No co_await inside a conditional expression: the compiler mishandles it.)
  Status s = Ok();
  if (early) {
    s = co_await step();
  } else {
    s = co_await GuardHandshake(ctx, c, step);
  }
  if (!s) co_return Fail(ConnectError(Addr(), s.error()));
  co_return std::move(out);
}

Task<Result<net::ConnPtr>> Vmess::Layers(const context::Context& ctx, net::ConnPtr c) {
  // mekya secured each HTTP connection under the session already: nothing goes over it.
  if (mekya_) co_return c;
  co_return co_await stack_->Apply(ctx, std::move(c));
}

Task<Result<net::PacketConnPtr>> Vmess::PacketStream(const context::Context& ctx, net::ConnPtr c,
                                                     const constant::Metadata& m) {
  auto layered = co_await Layers(ctx, c);
  if (!layered) co_return Fail(layered.error());
  net::ConnPtr carrier = *layered;
  const bool early = net::wrap::NeedHandshake(carrier);
  const auto dst = netip::SocksAddr::FromAddrPort(m.AddrPort());
  Result<net::PacketConnPtr> out = Fail(ErrNotSupport());
  auto step = [&]() -> Task<Status> {
    if (option_.xudp) {
      std::array<uint8_t, 8> id{};
      if (m.SourceValid()) id = utils::GlobalID(m.SourceAddress());
      out = co_await client_->StreamXudpConn(carrier, id, dst, early);
    } else if (option_.packet_addr) {
      auto marker = SocksAddr(
          netip::Destination::FromHost(std::string(kPacketAddrMarker), kPacketAddrMarkerPort));
      if (!marker) co_return Fail(marker.error());
      auto u = co_await client_->StreamPacketConn(carrier, *marker, early);
      if (!u) co_return Fail(u.error());
      out = vm::NewPacketAddrConn(std::move(*u));
    } else {
      auto u = co_await client_->StreamPacketConn(carrier, dst, early);
      if (!u) co_return Fail(u.error());
      out = net::PacketConnPtr(std::make_shared<VmessPacketConn>(std::move(*u), m.UDPAddr()));
    }
    if (!out) co_return Fail(out.error());
    co_return Ok();
  };
  // (No co_await inside a conditional expression: the compiler mishandles it.)
  Status s = Ok();
  if (early) {
    s = co_await step();
  } else {
    s = co_await GuardHandshake(ctx, c, step);
  }
  if (!s) co_return Fail(ConnectError(Addr(), s.error()));
  co_return std::move(out);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto c = co_await DialRaw(ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto pc = co_await PacketStream(ctx, *c, meta);
  if (!pc) co_return Fail(pc.error());
  guard.Release();
  co_return NewPacketConn(std::move(*pc), Self());
}

void RegisterVmess(Registry& r) { r.Register("vmess", Kind<VmessOption>(NewVmess)); }

}  // namespace orvane::adapter::outbound
