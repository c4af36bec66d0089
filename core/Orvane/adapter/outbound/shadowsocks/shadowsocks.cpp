#include "adapter/outbound/shadowsocks/shadowsocks.h"

#include <cstring>

#include "adapter/outbound/registry.h"
#include "common/net/datagram_codec.h"
#include "common/net/io.h"
#include "common/net/packet/packet.h"
#include "common/net/udp.h"
#include "common/net/wrap/conns.h"
#include "common/netip/destination.h"
#include "constant/adapter_type.h"
#include "transport/uot/uot.h"

namespace orvane::adapter::outbound {

namespace sscore = transport::shadowsocks::core;
namespace ss2022 = transport::shadowsocks::ss2022;
namespace uot = transport::uot;

namespace {

// The method table of the ss outbound (exact lower-case names), each with the registry name that
// runs it in this build (k2022: the 2022 edition); empty: not built.
constexpr std::string_view k2022 = "2022";
struct MethodEntry {
  std::string_view name;
  std::string_view registry;
};
constexpr MethodEntry kMethods[] = {
    {"none", "DUMMY"},
    {"aes-128-gcm", "AES-128-GCM"},
    {"aes-192-gcm", "AES-192-GCM"},
    {"aes-256-gcm", "AES-256-GCM"},
    {"chacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305"},
    {"xchacha20-ietf-poly1305", "XCHACHA20-IETF-POLY1305"},
    {"chacha8-ietf-poly1305", "CHACHA8-IETF-POLY1305"},
    {"xchacha8-ietf-poly1305", "XCHACHA8-IETF-POLY1305"},
    {"rabbit128-poly1305", "RABBIT128-POLY1305"},
    {"aes-128-ccm", "AES-128-CCM"},
    {"aes-192-ccm", "AES-192-CCM"},
    {"aes-256-ccm", "AES-256-CCM"},
    {"aes-128-gcm-siv", "AES-128-GCM-SIV"},
    {"aes-256-gcm-siv", "AES-256-GCM-SIV"},
    {"aegis-128l", "AEGIS-128L"},
    {"aegis-256", "AEGIS-256"},
    {"aez-384", "AEZ-384"},
    {"deoxys-ii-256-128", "DEOXYS-II-256-128"},
    {"lea-128-gcm", "LEA-128-GCM"},
    {"lea-192-gcm", "LEA-192-GCM"},
    {"lea-256-gcm", "LEA-256-GCM"},
    {"ascon128", "ASCON128"},
    {"ascon128a", "ASCON128A"},
    {"2022-blake3-aes-128-gcm", k2022},
    {"2022-blake3-aes-256-gcm", k2022},
    {"2022-blake3-chacha20-poly1305", k2022},
    {"2022-blake3-chacha8-poly1305", k2022},
    {"2022-blake3-aes-128-ccm", k2022},
    {"2022-blake3-aes-256-ccm", k2022},
    {"aes-128-ctr", "AES-128-CTR"},
    {"aes-192-ctr", "AES-192-CTR"},
    {"aes-256-ctr", "AES-256-CTR"},
    {"aes-128-cfb", "AES-128-CFB"},
    {"aes-192-cfb", "AES-192-CFB"},
    {"aes-256-cfb", "AES-256-CFB"},
    {"rc4-md5", "RC4-MD5"},
    {"chacha20-ietf", "CHACHA20-IETF"},
    {"xchacha20", "XCHACHA20"},
    {"chacha20", "CHACHA20"},
};

struct Methods {
  sscore::CipherPtr classic;
  ss2022::MethodPtr edition2022;
};

Result<Methods> NewMethod(const std::string& name, const std::string& password,
                          clock::ClockPtr clock) {
  for (const auto& m : kMethods) {
    if (m.name != name) continue;
    if (m.registry.empty()) return Fail(Errorf("method %s is not built in this engine", name));
    if (m.registry == k2022) {
      auto e = ss2022::Method::New(name, password, std::move(clock));
      if (!e) return Fail(e.error());
      return Methods{nullptr, std::move(*e)};
    }
    auto c = sscore::PickCipher(m.registry, {}, password);
    if (!c) return Fail(c.error());
    return Methods{std::move(*c), nullptr};
  }
  return Fail(Error::New("unknown method: " + name));
}

// Sends the request header with the first payload: the carrier still owes its own handshake to
// its first write, so nothing may go out before the caller's data.
class EarlyHeaderConn final : public net::ForwardingConn, public net::wrap::HandshakeWaiter {
 public:
  EarlyHeaderConn(net::ConnPtr next, std::string header)
      : ForwardingConn(std::move(next)), header_(std::move(header)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (header_.empty()) co_return co_await next_->Write(b);
    std::vector<uint8_t> first(header_.begin(), header_.end());
    first.insert(first.end(), b.begin(), b.end());
    header_.clear();
    auto w = co_await WriteAll(first);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  bool NeedHandshake() const override { return !header_.empty(); }
  bool WriterReplaceable() const override { return header_.empty(); }

 private:
  Task<Status> WriteAll(std::span<const uint8_t> b) { return net::WriteAll(*next_, b); }
  std::string header_;
};

// The destination's address in front of every datagram (the SOCKS address form), for the route
// of a caller that sends to that destination alone: a datagram codec over the sealing layer.
// Replies whose source is not an address do not decode (dropped). Its own ReadFrom and WriteTo
// are those of the connection it came from, for the destination.
class SsAddressCodec final : public net::PacketConn, public net::DatagramCodec {
 public:
  SsAddressCodec(net::PacketConnPtr owner, net::PacketConnPtr sealed, const netip::AddrPort& to)
      : owner_(std::move(owner)), sealed_(std::move(sealed)), to_(netip::UDPAddrFrom(to)) {
    (void)netip::Destination::FromAddrPort(to).AppendSocks(header_);
  }

  size_t CodecOverhead() const override { return header_.size(); }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override {
    for (auto d : datagrams) {
      if (d.size() >= header_.size()) std::memcpy(d.data(), header_.data(), header_.size());
    }
  }
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override {
    for (auto& d : datagrams) {
      if (d.empty()) continue;
      auto src = netip::Destination::ReadSocks(d);
      d = src && !src->first.IsFqdn() ? d.subspan(src->second) : std::span<uint8_t>();
    }
  }

  net::Executor GetExecutor() const override { return owner_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    return owner_->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr&) override {
    return owner_->WriteTo(b, *to_);
  }
  Status Close() override { return owner_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return owner_->LocalAddr(); }
  Status SetDeadline(net::TimePoint t) override { return owner_->SetDeadline(t); }
  Status SetReadDeadline(net::TimePoint t) override { return owner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return owner_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return sealed_; }

 private:
  net::PacketConnPtr owner_, sealed_;
  netip::NetAddrPtr to_;
  std::string header_;
};

// Datagrams to the server: each carries its destination in the SOCKS address form before the
// payload, and the layer below seals it; replies carry their source the same way. Where the
// sealing layer is a datagram codec over the socket (or the socket itself), a caller that sends
// to one destination may batch on the socket through the route it offers.
class SsPacketConn final : public net::ForwardingPacketConn,
                           public net::PacketRelay,
                           public std::enable_shared_from_this<SsPacketConn> {
 public:
  SsPacketConn(net::PacketConnPtr sealed, const netip::AddrPort& server)
      : ForwardingPacketConn(std::move(sealed)),
        server_ap_(server),
        server_(netip::UDPAddrFrom(server)) {}

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await next_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto src = netip::Destination::ReadSocks(b.first(r->n));
    if (!src) co_return Fail(src.error());
    if (src->first.IsFqdn()) co_return Fail("ss: reply with a name as its source");
    const size_t n = r->n - src->second;
    std::memmove(b.data(), b.data() + src->second, n);
    co_return net::ReadFromResult{
        n, netip::UDPAddrFrom(netip::AddrPortFrom(src->first.addr.Unmap(), src->first.port))};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    netip::Destination to;
    if (auto ap = addr.GetAddrPort()) {
      to = netip::Destination::FromAddrPort(*ap);
    } else {
      auto d = netip::Destination::Parse(addr.String());
      if (!d) co_return Fail(d.error());
      to = std::move(*d);
    }
    std::string pkt;
    if (auto s = to.AppendSocks(pkt); !s) co_return Fail(s.error());
    pkt.append(reinterpret_cast<const char*>(b.data()), b.size());
    auto w = co_await next_->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()),
        *server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<net::Datagram>> WaitReadFrom() override { return net::PacketConn::WaitReadFrom(); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // net::PacketRelay
  net::PacketRoutes::Route RelayRoute(const netip::AddrPort& to) override {
    const bool batchable = dynamic_cast<const net::DatagramCodec*>(next_.get()) ||
                           dynamic_cast<const net::UDPConn*>(next_.get());
    if (!batchable || !to.IsValid()) return {};
    return {std::make_shared<SsAddressCodec>(shared_from_this(), next_, to), server_ap_, 1};
  }

 private:
  netip::AddrPort server_ap_;
  netip::NetAddrPtr server_;
};

}  // namespace

const std::vector<ShadowsocksMethod>& ShadowsocksMethods() {
  static const std::vector<ShadowsocksMethod> v = [] {
    std::vector<ShadowsocksMethod> out;
    for (const auto& m : kMethods) out.push_back({m.name, !m.registry.empty()});
    return out;
  }();
  return v;
}

const structure::Fields& ShadowSocksOption::StructureFields() {
  using S = ShadowSocksOption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::server>("Server", R"(proxy:"server")"),
      structure::Field<&S::port>("Port", R"(proxy:"port")"),
      structure::Field<&S::password>("Password", R"(proxy:"password")"),
      structure::Field<&S::cipher>("Cipher", R"(proxy:"cipher")"),
      structure::Field<&S::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::plugin>("Plugin", R"(proxy:"plugin,omitempty")"),
      structure::Field<&S::plugin_opts>("PluginOpts", R"(proxy:"plugin-opts,omitempty")"),
      structure::Field<&S::udp_over_tcp>("UDPOverTCP", R"(proxy:"udp-over-tcp,omitempty")"),
      structure::Field<&S::udp_over_tcp_version>("UDPOverTCPVersion",
                                                 R"(proxy:"udp-over-tcp-version,omitempty")"),
      structure::Field<&S::client_fingerprint>("ClientFingerprint",
                                               R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "ss outbound");
  std::string addr = ServerAddress(opt.server, opt.port);
  auto method = NewMethod(opt.cipher, opt.password, env->Clock());
  if (!method) {
    return Fail(Errorf("ss %s cipher: %s initialize error: %w", addr, opt.cipher, method.error()));
  }
  Result<std::optional<stack::Plugin>> plugin = std::optional<stack::Plugin>();
  if (!opt.plugin.empty()) {
    plugin = stack::BuiltPlugins().Parse(opt.plugin, opt.plugin_opts,
                                         {.subject = "ss " + addr, .port = opt.port, .clock = env->Clock(),
         .client_fingerprint = opt.client_fingerprint,
         .fingerprints = env->fingerprints,
         .trust = env->trust});
  }
  if (!plugin) return Fail(plugin.error());
  if (*plugin && (*plugin)->packets_in_stream) opt.udp_over_tcp = true;
  if (opt.udp_over_tcp_version == 0) opt.udp_over_tcp_version = 1;
  if (opt.udp_over_tcp_version != 1 && opt.udp_over_tcp_version != 2) {
    return Fail(
        Errorf("ss %s unknown udp over tcp protocol version: %d", addr, opt.udp_over_tcp_version));
  }
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kShadowsocks, opt.udp);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<ShadowSocks>(basic, std::move(base), std::move(env), std::move(opt),
                                           std::move(method->classic), std::move(*plugin),
                                           std::move(method->edition2022));
}

Error ShadowSocks::PluginNotBuilt() const {
  if (!plugin_ || plugin_->layer || plugin_->kcptun) return Error();
  return plugin_->not_built;
}

Status ShadowSocks::Close() {
  if (plugin_ && plugin_->kcptun) (void)plugin_->kcptun->Close();
  return Ok();
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialCipherStream(const context::Context& ctx,
                                                              const constant::Metadata& m) {
  if (!plugin_ || !plugin_->kcptun) co_return co_await DialStream(*this, ctx, m);
  const transport::kcptun::DialFn dial = [this](const context::Context& c) {
    return ServerUDPSocket(*this, c);
  };
  auto carrier = co_await plugin_->kcptun->OpenStream(ctx, dial);
  if (!carrier) co_return Fail(ConnectError(Addr(), carrier.error()));
  co_return co_await StreamOver(*this, ctx, std::move(*carrier), m);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(const context::Context& ctx,
                                                         const constant::Metadata& m) {
  if (auto e = PluginNotBuilt()) co_return Fail(e);
  co_return co_await DialCipherStream(ctx, m);
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(const context::Context& ctx,
                                                          net::ConnPtr c,
                                                          const constant::Metadata& m) {
  if (auto e = PluginNotBuilt()) co_return Fail(e);
  net::ConnPtr carrier = c;
  // After the TLS camouflage handshakes (shadow-tls, restls, jls) the salt and header wait for
  // the first payload, so that the first record after the handshake carries both: a record of
  // the header alone would be a fixed-size mark on exactly the layers meant to hide it. The
  // websocket upgrade waits for its answer under the dial's scope.
  bool early = false;
  if (plugin_ && plugin_->layer) {
    auto p = co_await plugin_->layer(ctx, c);
    if (!p) {
      const std::string& mode = plugin_->mode;
      if (mode == "jls") co_return Fail(Errorf("%s (jls) connect error: %w", Addr(), p.error()));
      if (mode == "restls") {
        co_return Fail(Errorf("%s (restls) connect error: %w", Addr(), p.error()));
      }
      if (mode == "websocket") co_return Fail(ConnectError(Addr(), p.error()));
      co_return Fail(p.error());
    }
    c = std::move(*p);
    early = plugin_->mode == "shadow-tls" || plugin_->mode == "restls" || plugin_->mode == "jls";
  }
  early = early || net::wrap::NeedHandshake(c);
  netip::Destination dest =
      !m.host.empty() ? netip::Destination::FromHost(m.host, m.dst_port)
                      : netip::Destination::FromAddrPort(netip::AddrPortFrom(m.dst_ip, m.dst_port));
  if (m.net_work == constant::NetWork::kUDP && option_.udp_over_tcp) {
    // The stream carries datagrams: its request names the marker host of the version.
    dest = netip::Destination{
        std::string(uot::MagicHost(static_cast<int>(option_.udp_over_tcp_version))), {}, 0};
  }
  std::string header;
  if (auto s = dest.AppendSocks(header); !s) co_return Fail(s.error());
  if (method2022_) {
    // The 2022 stream sends its header itself: with the first payload when early, else now
    // (with random padding in place of a payload).
    net::ConnPtr stream = method2022_->ClientConn(
        c, std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    if (early) co_return stream;
    auto step = [stream]() -> Task<Status> { co_return co_await ss2022::WriteRequestHeader(*stream); };
    Status s = co_await GuardHandshake(ctx, carrier, step);
    if (!s) co_return Fail(s.error());
    co_return stream;
  }
  net::ConnPtr stream = method_->StreamConn(c);
  if (early) co_return net::ConnPtr(std::make_shared<EarlyHeaderConn>(stream, std::move(header)));
  auto step = [stream, &header]() -> Task<Status> {
    co_return co_await net::WriteAll(*stream, header);
  };
  Status s = co_await GuardHandshake(ctx, carrier, step);
  if (!s) co_return Fail(s.error());
  co_return stream;
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (option_.udp_over_tcp) {
    auto c = co_await DialCipherStream(ctx, meta);
    if (!c) co_return Fail(c.error());
    if (auto s = co_await ResolveUDP(ctx, meta); !s) {
      (void)(*c)->Close();
      co_return Fail(s.error());
    }
    auto pc = uot::NewClientConn(std::move(*c), static_cast<int>(option_.udp_over_tcp_version),
                                 meta.UDPAddr());
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), Self());
  }
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto server = co_await ResolveUDPAddr(ctx, Env(), Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto socket = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!socket) co_return Fail(socket.error());
  if (method2022_) {
    co_return NewPacketConn(method2022_->ClientPacketConn(*socket, netip::UDPAddrFrom(*server)),
                            Self());
  }
  auto sealed = method_->PacketConn(*socket);
  auto pc = std::make_shared<SsPacketConn>(std::move(sealed), *server);
  co_return NewPacketConn(std::move(pc), Self());
}

}  // namespace orvane::adapter::outbound

namespace orvane::adapter::outbound {

void RegisterShadowSocks(Registry& r) { r.Register("ss", Kind<ShadowSocksOption>(NewShadowSocks)); }

}  // namespace orvane::adapter::outbound
