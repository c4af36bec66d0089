#include "adapter/outbound/socks5/socks5.h"

#include <cstring>

#include "common/runtime/runtime.h"
#include "constant/adapter_type.h"
#include "transport/socks5/socks5.h"

namespace orvane::adapter::outbound {

namespace socks5 = transport::socks5;

namespace {

// One UDP association: datagrams in the SOCKS5 UDP form to and from the server's relay, and the
// control connection that keeps the association alive.
class SocksPacketConn final : public net::ForwardingPacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr socket, netip::NetAddrPtr relay, net::ConnPtr control)
      : ForwardingPacketConn(std::move(socket)),
        relay_(std::move(relay)),
        control_(std::move(control)) {}

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await next_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    // Only the bytes received count, whatever the buffer's size.
    auto pkt = socks5::DecodeUDPPacket(b.first(r->n));
    if (!pkt) co_return Fail(pkt.error());
    auto src = pkt->addr.UDPNetAddr();
    if (!src) co_return Fail("parse udp addr error");
    const size_t n = pkt->payload.size();
    std::memmove(b.data(), pkt->payload.data(), n);
    co_return net::ReadFromResult{n, std::move(src)};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    const auto to = netip::SocksAddr::FromNetAddr(addr);
    auto pkt = socks5::EncodeUDPPacket(to, b);
    if (!pkt) co_return Fail(pkt.error());
    auto w = co_await next_->WriteTo(*pkt, *relay_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<net::Datagram>> WaitReadFrom() override { return net::PacketConn::WaitReadFrom(); }

  Status Close() override {
    (void)control_->Close();
    return next_->Close();
  }
  net::PacketConnPtr Upstream() const override { return next_; }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  netip::NetAddrPtr relay_;
  net::ConnPtr control_;
};

// Drains the control connection until the server ends it, then ends the association.
Task<void> WatchControl(net::ConnPtr control, net::PacketConnPtr socket) {
  std::vector<uint8_t> sink(512);
  for (;;) {
    auto r = co_await control->Read(sink);
    if (!r) break;
  }
  (void)control->Close();
  (void)socket->Close();
}

}  // namespace

const structure::Fields& Socks5Option::StructureFields() {
  static const structure::Fields f = {
      structure::Embed<&Socks5Option::basic>("BasicOption"),
      structure::Field<&Socks5Option::name>("Name", R"(proxy:"name")"),
      structure::Field<&Socks5Option::server>("Server", R"(proxy:"server")"),
      structure::Field<&Socks5Option::port>("Port", R"(proxy:"port")"),
      structure::Field<&Socks5Option::username>("UserName", R"(proxy:"username,omitempty")"),
      structure::Field<&Socks5Option::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&Socks5Option::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&Socks5Option::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Embed<&Socks5Option::tls_opts>("TLSOptions"),
  };
  return f;
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "socks5 outbound");
  std::string addr = ServerAddress(opt.server, opt.port);
  auto st = stack::Stack::Build(
      opt.tls_opts,
      {.subject = "socks5 " + addr, .addr = addr, .tls = opt.tls, .server_name = opt.server}, *env);
  if (!st) return Fail(st.error());
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, std::move(addr),
                                       constant::AdapterType::kSocks5, opt.udp);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Socks5>(basic, std::move(base), std::move(env), std::move(opt),
                                      std::move(*st));
}

std::optional<socks5::User> Socks5::Credentials() const {
  if (option_.username.empty()) return std::nullopt;
  return socks5::User{option_.username, option_.password};
}

Task<Result<netip::SocksAddr>> Socks5::ClientHandshakeContext(const context::Context& ctx,
                                                              const net::ConnPtr& c,
                                                              const netip::SocksAddr& target,
                                                              uint8_t command) {
  Result<netip::SocksAddr> bound = Fail(ErrNotSupport());
  auto user = Credentials();
  auto step = [&]() -> Task<Status> {
    bound = co_await socks5::ClientHandshake(*c, target, command, user);
    if (!bound) co_return Fail(bound.error());
    co_return Ok();
  };
  Status s = co_await GuardHandshake(ctx, c, step);
  if (!s) co_return Fail(s.error());
  co_return std::move(bound);
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                                     const constant::Metadata& m) {
  auto layered = co_await stack_->Apply(ctx, c);
  if (!layered) co_return Fail(layered.error());
  c = std::move(*layered);
  auto target = SerializesSocksAddr(m);
  if (!target) co_return Fail(target.error());
  auto bound = co_await ClientHandshakeContext(ctx, c, netip::SocksAddr(std::move(*target)),
                                               socks5::kCmdConnect);
  if (!bound) co_return Fail(bound.error());
  co_return c;
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(const context::Context& ctx,
                                                    const constant::Metadata& m) {
  co_return co_await DialStream(*this, ctx, m);
}

Task<Result<net::ConnPtr>> Socks5::DialLayered(const context::Context& ctx) {
  auto c = co_await DialServer(*this, ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto t = co_await stack_->Apply(ctx, *c);
  if (!t) co_return Fail(t.error());
  guard.Release();
  co_return std::move(*t);
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto c = co_await DialLayered(ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  const netip::SocksAddr any(std::vector<uint8_t>{netip::kSocksAtypIPv4, 0, 0, 0, 0, 0, 0});
  auto bound = co_await ClientHandshakeContext(ctx, *c, any, socks5::kCmdUDPAssociate);
  if (!bound) co_return Fail(Errorf("client hanshake error: %w", bound.error()));
  auto relay = bound->UDPAddr();
  if (!relay) co_return Fail("invalid UDP bind address");
  if (relay->addr().IsUnspecified()) {
    auto server = co_await ResolveUDPAddr(ctx, Env(), Addr(), constant::DNSPrefer::kIPv4Prefer);
    if (!server) co_return Fail(server.error());
    relay = netip::AddrPortFrom(server->addr(), relay->port());
  }
  auto socket = co_await GetDialer()->ListenPacket(ctx, "udp", "", *relay);
  if (!socket) co_return Fail(socket.error());
  guard.Release();
  net::ConnPtr control = *c;
  net::PacketConnPtr sock = *socket;
  runtime::Spawn(control->GetExecutor(), WatchControl(control, sock), "socks5 udp control");
  auto pc = std::make_shared<SocksPacketConn>(sock, netip::UDPAddrFrom(*relay), control);
  co_return NewPacketConn(std::move(pc), Self());
}

}  // namespace orvane::adapter::outbound

namespace orvane::adapter::outbound {

void RegisterSocks5(Registry& r) { r.Register("socks5", Kind<Socks5Option>(NewSocks5)); }

}  // namespace orvane::adapter::outbound
