#include "adapter/outbound/vless/vless.h"

#include "common/net/packet/packet.h"
#include "common/utils/hash.h"
#include "common/utils/uuid.h"
#include "constant/adapter_type.h"
#include "transport/vmess/vmess.h"

namespace orvane::adapter::outbound {

namespace vl = transport::vless;

namespace {

// The destination a packet-addr stream is opened to: the reserved name of the packet-addr
// encoding, which tells the server that every datagram carries its own address.
constexpr std::string_view kPacketAddrMarker = "sp.packet-addr.v2fly.arpa";
constexpr uint16_t kPacketAddrMarkerPort = 443;

bool KnownNetwork(const std::string& n) {
  return n == "ws" || n == "http" || n == "h2" || n == "grpc" || n == "xhttp";
}

}  // namespace

const structure::Fields& VlessOption::StructureFields() {
  using V = VlessOption;
  static const structure::Fields f = {
      structure::Embed<&V::basic>("BasicOption"),
      structure::Field<&V::name>("Name", R"(proxy:"name")"),
      structure::Field<&V::server>("Server", R"(proxy:"server")"),
      structure::Field<&V::port>("Port", R"(proxy:"port")"),
      structure::Field<&V::uuid>("UUID", R"(proxy:"uuid")"),
      structure::Field<&V::flow>("Flow", R"(proxy:"flow,omitempty")"),
      structure::Field<&V::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&V::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&V::servername>("ServerName", R"(proxy:"servername,omitempty")"),
      structure::Embed<&V::transport>("TransportOptions"),
      structure::Field<&V::packet_addr>("PacketAddr", R"(proxy:"packet-addr,omitempty")"),
      structure::Field<&V::xudp>("XUDP", R"(proxy:"xudp,omitempty")"),
      structure::Field<&V::packet_encoding>("PacketEncoding",
                                            R"(proxy:"packet-encoding,omitempty")"),
      structure::Field<&V::encryption>("Encryption", R"(proxy:"encryption,omitempty")"),
  };
  return f;
}

Result<vl::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp) {
  vl::DstAddr d;
  if (!m.host.empty() || !m.dst_ip.IsValid()) {
    auto r = vl::DomainDst(m.host, m.dst_port, false);
    if (!r) return Fail(r.error());
    d = std::move(*r);
  } else if (m.dst_ip.Is4()) {
    d.addr_type = vl::kAtypIPv4;
    auto a = m.dst_ip.As4();
    d.addr.assign(a.begin(), a.end());
  } else {
    d.addr_type = vl::kAtypIPv6;
    auto a = m.dst_ip.As16();
    d.addr.assign(a.begin(), a.end());
  }
  d.udp = m.net_work == constant::NetWork::kUDP;
  d.port = m.dst_port;
  d.mux = d.udp && xudp;
  return d;
}

Result<std::shared_ptr<Vless>> NewVless(VlessOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "vless outbound");
  std::shared_ptr<const vl::Addons> addons;
  if (opt.flow.size() >= 16) {
    opt.flow.resize(16);
    if (opt.flow != vl::vision::kFlow) {
      return Fail(Errorf("unsupported xtls flow type: %s", opt.flow));
    }
    auto a = std::make_shared<vl::Addons>();
    a->flow = opt.flow;
    addons = std::move(a);
  }
  if (opt.packet_encoding == "packet" || opt.packet_encoding == "packetaddr") {
    opt.packet_addr = true;
    opt.xudp = false;
  } else if (!opt.packet_addr) {
    opt.xudp = true;
  }
  if (opt.xudp) opt.packet_addr = false;

  auto client = std::make_shared<const vl::Client>(utils::UUIDMap(opt.uuid).bytes, addons);
  std::string addr = ServerAddress(opt.server, opt.port);

  auto encryption = vl::encryption::NewClient(opt.encryption, env->Clock());
  if (!encryption) return Fail(encryption.error());
  auto& net = opt.transport.net;
  if (!KnownNetwork(net.network)) net.network.clear();  // a plain stream
  if (net.network == "h2" && net.h2_opts.host.empty()) {
    net.h2_opts.host = {std::string(kVlessH2DefaultHost)};
  }
  // HTTP/2 and gRPC run their TLS with exactly "h2", a websocket with exactly "http/1.1"; the
  // alpn key serves the plain and http networks.
  std::vector<std::string> offer = opt.transport.security.alpn;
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

  // XHTTP carries its own HTTP transports: the stack gives them only the TLS layer.
  stack::TransportOptions layers = opt.transport;
  if (net.network == "xhttp") layers.net.network.clear();
  auto st = stack::Stack::Build(layers,
                                {.subject = "vless " + addr,
                                 .addr = addr,
                                 .tls = opt.tls,
                                 .server_name = server_name,
                                 .alpn = std::move(offer)},
                                *env);
  if (!st) return Fail(st.error());
  const stack::Stack& s = **st;
  std::string mode;
  if (s.ShadowTLS()) mode = "ShadowTLS";
  else if (s.Restls()) mode = "Restls";
  else if (s.JLS()) mode = "JLS";
  else if (s.Reality()) mode = "REALITY";
  if (!mode.empty() && !opt.tls) return Fail(Errorf("%s requires TLS", mode));

  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kVless, opt.udp);
  base.xudp = opt.xudp;
  BasicOption basic = opt.basic;
  const bool xhttp = net.network == "xhttp";
  auto out = MakeProtocolOutbound<Vless>(basic, std::move(base), std::move(env), std::move(opt),
                                         std::move(client), std::move(*st),
                                         std::move(*encryption));
  if (xhttp) {
    auto x = NewVlessXHTTPClient(out, mode);
    if (!x) return Fail(x.error());
    out->xhttp_ = std::move(*x);
  }
  return out;
}

Vless::~Vless() {
  if (xhttp_) (void)xhttp_->Close();
}

Status Vless::Close() {
  if (stack_) stack_->Close();
  if (xhttp_) return xhttp_->Close();
  return Ok();
}

Task<Result<net::ConnPtr>> Vless::DialCarrier(const context::Context& ctx) {
  if (!xhttp_) co_return co_await DialServer(*this, ctx);
  auto c = co_await xhttp_->Dial(ctx);
  if (!c) co_return Fail(ConnectError(Addr(), c.error()));
  co_return std::move(*c);
}

Task<Result<constant::ConnPtr>> Vless::DialContext(const context::Context& ctx,
                                                   const constant::Metadata& m) {
  auto c = co_await DialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) co_return Fail(s.error());
  guard.Release();
  co_return NewConn(std::move(*s), *this);
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                                    const constant::Metadata& m) {
  // An XHTTP carrier has its TLS inside its HTTP transport already.
  Result<net::ConnPtr> layered = c;
  if (!xhttp_) layered = co_await stack_->Apply(ctx, c);
  if (!layered) co_return Fail(layered.error());
  if (encryption_) {
    std::shared_ptr<vl::encryption::CommonConn> enc;
    net::ConnPtr raw = *layered;
    auto st = co_await GuardHandshake(ctx, raw, [&]() -> Task<Status> {
      auto h = co_await encryption_->Handshake(raw);
      if (!h) co_return Fail(h.error());
      enc = std::move(*h);
      co_return Ok();
    });
    if (!st) co_return Fail(ConnectError(Addr(), st.error()));
    layered = net::ConnPtr(std::move(enc));
  }
  constant::Metadata dst = m;
  const bool udp = m.net_work == constant::NetWork::kUDP;
  if (udp && option_.packet_addr) {
    dst.host = std::string(kPacketAddrMarker);
    dst.dst_ip = {};
    dst.dst_port = kPacketAddrMarkerPort;
  } else if (udp) {
    dst.host.clear();  // the destination IP and port only
  }
  auto addr = ParseVlessAddr(dst, udp && option_.xudp);
  if (!addr) co_return Fail(ConnectError(Addr(), addr.error()));
  auto out = client_->StreamConn(*layered, *addr);
  if (!out) co_return Fail(ConnectError(Addr(), out.error()));
  co_return std::move(*out);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto c = co_await DialCarrier(ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto stream = co_await StreamConnContext(ctx, *c, meta);
  if (!stream) co_return Fail(stream.error());
  net::PacketConnPtr pc;
  if (option_.xudp) {
    std::array<uint8_t, 8> id{};
    if (meta.SourceValid()) id = utils::GlobalID(meta.SourceAddress());
    pc = transport::vmess::NewXudpConn(std::move(*stream), id, meta.UDPAddr());
  } else if (option_.packet_addr) {
    pc = transport::vmess::NewPacketAddrConn(std::make_shared<vl::FramedConn>(std::move(*stream)));
  } else {
    pc = std::make_shared<vl::PacketConn>(std::move(*stream), meta.UDPAddr());
  }
  guard.Release();
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), Self());
}

void RegisterVless(Registry& r) { r.Register("vless", Kind<VlessOption>(NewVless)); }

}  // namespace orvane::adapter::outbound
