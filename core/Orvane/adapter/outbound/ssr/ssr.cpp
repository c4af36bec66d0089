#include "adapter/outbound/ssr/ssr.h"

#include <cstring>

#include "adapter/outbound/registry.h"
#include "common/netip/destination.h"
#include "constant/adapter_type.h"
#include "transport/shadowsocks/shadowstream/conn.h"

namespace orvane::adapter::outbound {

namespace sscore = transport::shadowsocks::core;
namespace ssrobfs = transport::ssr::obfs;
namespace ssrproto = transport::ssr::protocol;

const Error& ErrParseAddr() {
  static const Error e = Error::New("parse addr error");
  return e;
}

namespace {

// The length of the SOCKS address at the front of b when it is an IP address (types 1 and 4), 0
// for anything else (a name, an unknown type, too few bytes).
size_t IPAddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  if (b[0] == 1 && b.size() >= 7) return 7;
  if (b[0] == 4 && b.size() >= 19) return 19;
  return 0;
}

net::NetAddrPtr SourceOf(std::span<const uint8_t> b, size_t n) {
  auto d = netip::Destination::ReadSocks(b.first(n));
  if (!d) return nullptr;
  return netip::UDPAddrFrom(netip::AddrPortFrom(d->first.addr.Unmap(), d->first.port));
}

// Datagrams to the server: each led by its destination in SOCKS form; replies by their source.
class SsrPacketConn final : public net::ForwardingPacketConn {
 public:
  SsrPacketConn(net::PacketConnPtr layers, netip::NetAddrPtr server)
      : ForwardingPacketConn(std::move(layers)), server_(std::move(server)) {}

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await next_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    const size_t alen = IPAddrLen(b.first(r->n));
    if (alen == 0) co_return Fail(ErrParseAddr());
    auto src = SourceOf(b, alen);
    if (!src) co_return Fail(ErrParseAddr());
    std::memmove(b.data(), b.data() + alen, r->n - alen);
    co_return net::ReadFromResult{r->n - alen, src};
  }

  Task<Result<net::Datagram>> WaitReadFrom() override {
    auto d = co_await next_->WaitReadFrom();
    if (!d) co_return Fail(d.error());
    const size_t alen = IPAddrLen(d->data.Bytes());
    net::NetAddrPtr src = alen ? SourceOf(d->data.Bytes(), alen) : nullptr;
    if (!src) co_return Fail(ErrParseAddr());
    d->data.Advance(alen);
    d->addr = std::move(src);
    co_return std::move(*d);
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    netip::Destination to;
    if (auto ap = addr.GetAddrPort()) {
      to = netip::Destination::FromAddrPort(netip::AddrPortFrom(ap->addr().Unmap(), ap->port()));
    } else {
      auto d = netip::Destination::Parse(addr.String());
      if (!d) co_return Fail("address is invalid");
      to = std::move(*d);
    }
    std::string pkt;
    if (auto s = to.AppendSocks(pkt); !s) co_return Fail("address is invalid");
    pkt.append(reinterpret_cast<const char*>(b.data()), b.size());
    auto w = co_await next_->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()),
        *server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  netip::NetAddrPtr server_;
};

}  // namespace

const structure::Fields& ShadowSocksROption::StructureFields() {
  using S = ShadowSocksROption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::server>("Server", R"(proxy:"server")"),
      structure::Field<&S::port>("Port", R"(proxy:"port")"),
      structure::Field<&S::password>("Password", R"(proxy:"password")"),
      structure::Field<&S::cipher>("Cipher", R"(proxy:"cipher")"),
      structure::Field<&S::obfs>("Obfs", R"(proxy:"obfs")"),
      structure::Field<&S::obfs_param>("ObfsParam", R"(proxy:"obfs-param,omitempty")"),
      structure::Field<&S::protocol>("Protocol", R"(proxy:"protocol")"),
      structure::Field<&S::protocol_param>("ProtocolParam", R"(proxy:"protocol-param,omitempty")"),
      structure::Field<&S::udp>("UDP", R"(proxy:"udp,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "ssr outbound");
  if (opt.cipher == "none") opt.cipher = "dummy";
  const std::string addr = ServerAddress(opt.server, opt.port);
  auto cipher = sscore::PickCipher(opt.cipher, {}, opt.password);
  if (!cipher) {
    return Fail(Errorf("ssr %s cipher: %s initialize error: %w", addr, opt.cipher, cipher.error()));
  }
  std::vector<uint8_t> key;
  size_t iv_size = 0;
  if (opt.cipher == "dummy") {
    key = sscore::Kdf(opt.password, 16);
  } else {
    auto stream = std::dynamic_pointer_cast<const sscore::StreamCipher>(*cipher);
    if (!stream) return Fail(Errorf("%s is not none or a supported stream cipher in ssr", opt.cipher));
    key.assign(stream->Key().begin(), stream->Key().end());
    iv_size = stream->IVSize();
  }
  ssrobfs::Base ob{opt.server, static_cast<int>(opt.port), key, iv_size, opt.obfs_param,
                   env->Clock()};
  auto obfs = ssrobfs::PickObfs(opt.obfs, std::move(ob));
  if (!obfs) return Fail(Errorf("ssr %s initialize obfs error: %w", addr, obfs.error()));
  ssrproto::Base pb{key, obfs->overhead, opt.protocol_param, env->Clock()};
  auto protocol = ssrproto::PickProtocol(opt.protocol, pb);
  if (!protocol) return Fail(Errorf("ssr %s initialize protocol error: %w", addr, protocol.error()));
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kShadowsocksR, opt.udp);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<ShadowSocksR>(basic, std::move(base), std::move(env), std::move(opt),
                                            std::move(*cipher), std::move(obfs->obfs),
                                            std::move(*protocol));
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(const context::Context& ctx,
                                                          const constant::Metadata& m) {
  co_return co_await DialStream(*this, ctx, m);
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(const context::Context& ctx,
                                                           net::ConnPtr c,
                                                           const constant::Metadata& m) {
  net::ConnPtr carrier = c;
  net::ConnPtr ciphered = cipher_->StreamConn(obfs_->StreamConn(c));
  std::vector<uint8_t> iv;
  if (auto ss = std::dynamic_pointer_cast<transport::shadowsocks::shadowstream::Conn>(ciphered)) {
    auto w = ss->ObtainWriteIV();
    if (!w) co_return Fail(w.error());
    iv.assign(w->begin(), w->end());
  }
  net::ConnPtr top = protocol_->StreamConn(ciphered, iv);
  netip::Destination dest =
      !m.host.empty() ? netip::Destination::FromHost(m.host, m.dst_port)
                      : netip::Destination::FromAddrPort(netip::AddrPortFrom(m.dst_ip, m.dst_port));
  std::string header;
  if (auto s = dest.AppendSocks(header); !s) co_return Fail(s.error());
  auto step = [top, &header]() -> Task<Status> {
    auto w = co_await top->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    if (!w) co_return Fail(w.error());
    co_return Ok();
  };
  Status s = co_await GuardHandshake(ctx, carrier, step);
  if (!s) co_return Fail(s.error());
  co_return top;
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto server = co_await ResolveUDPAddr(ctx, Env(), Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto socket = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!socket) co_return Fail(socket.error());
  co_return Session(std::move(*socket), *server);
}

constant::PacketConnPtr ShadowSocksR::Session(net::PacketConnPtr socket,
                                              const netip::AddrPort& server) {
  auto layers = protocol_->PacketConn(cipher_->PacketConn(std::move(socket)));
  auto pc = std::make_shared<SsrPacketConn>(std::move(layers), netip::UDPAddrFrom(server));
  return NewPacketConn(std::move(pc), Self());
}

void RegisterShadowSocksR(Registry& r) {
  r.Register("ssr", Kind<ShadowSocksROption>(NewShadowSocksR));
}

}  // namespace orvane::adapter::outbound
