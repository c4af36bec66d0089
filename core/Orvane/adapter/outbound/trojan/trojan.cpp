#include "adapter/outbound/trojan/trojan.h"

#include "constant/adapter_type.h"
#include "transport/trojan/trojan.h"

namespace orvane::adapter::outbound {

namespace tj = transport::trojan;
namespace sscore = transport::shadowsocks::core;

const structure::Fields& TrojanSSOption::StructureFields() {
  using S = TrojanSSOption;
  static const structure::Fields f = {
      structure::Field<&S::enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
      structure::Field<&S::method>("Method", R"(proxy:"method,omitempty")"),
      structure::Field<&S::password>("Password", R"(proxy:"password,omitempty")"),
  };
  return f;
}

const structure::Fields& TrojanOption::StructureFields() {
  using T = TrojanOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::password>("Password", R"(proxy:"password")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Embed<&T::transport>("TransportOptions"),
      structure::Field<&T::ss_opts>("SSOpts", R"(proxy:"ss-opts,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "trojan outbound");
  std::string addr = ServerAddress(opt.server, opt.port);
  if (opt.sni.empty()) opt.sni = opt.server;
  std::string key = tj::Key(opt.password);

  auto& net = opt.transport.net;
  if (net.network != "ws" && net.network != "grpc") net.network.clear();  // TLS directly on TCP
  const auto& alpn = opt.transport.security.alpn;
  std::vector<std::string> offer;
  if (net.network == "grpc") {
    offer = {"h2"};
  } else if (!alpn.empty()) {
    offer = alpn;
  } else if (net.network == "ws") {
    offer = {"http/1.1"};
  } else {
    offer = {"h2", "http/1.1"};
  }
  auto st = stack::Stack::Build(opt.transport,
                                {.subject = "trojan " + addr,
                                 .addr = addr,
                                 .tls = true,
                                 .server_name = opt.sni,
                                 .alpn = std::move(offer)},
                                *env);
  if (!st) return Fail(st.error());

  sscore::CipherPtr ss;
  if (opt.ss_opts.enabled) {
    if (opt.ss_opts.password.empty()) return Fail(Error::New("empty password"));
    if (opt.ss_opts.method.empty()) opt.ss_opts.method = "AES-128-GCM";
    auto c = sscore::PickCipher(opt.ss_opts.method, {}, opt.ss_opts.password);
    if (!c) return Fail(c.error());
    ss = std::move(*c);
  }

  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kTrojan, opt.udp);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Trojan>(basic, std::move(base), std::move(env), std::move(opt),
                                      std::move(key), std::move(*st), std::move(ss));
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(const context::Context& ctx,
                                                    const constant::Metadata& m) {
  co_return co_await DialStream(*this, ctx, m);
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                                     const constant::Metadata& m) {
  auto layered = co_await stack_->Apply(ctx, c);
  if (!layered) co_return Fail(layered.error());
  net::ConnPtr stream = *layered;
  if (ss_) stream = ss_->StreamConn(stream);
  auto target = SerializesSocksAddr(m);
  if (!target) co_return Fail(ConnectError(Addr(), target.error()));
  const uint8_t command =
      m.net_work == constant::NetWork::kUDP ? tj::kCommandUDP : tj::kCommandTCP;
  const netip::SocksAddr dst(std::move(*target));
  auto step = [&]() -> Task<Status> { co_return co_await tj::WriteHeader(*stream, key_, command, dst); };
  Status s = co_await GuardHandshake(ctx, c, step);
  if (!s) co_return Fail(ConnectError(Addr(), s.error()));
  co_return stream;
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto c = co_await DialServer(*this, ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto s = co_await StreamConnContext(ctx, *c, meta);
  if (!s) co_return Fail(s.error());
  guard.Release();
  co_return NewPacketConn(std::make_shared<tj::PacketConn>(std::move(*s)), Self());
}

void RegisterTrojan(Registry& r) { r.Register("trojan", Kind<TrojanOption>(NewTrojan)); }

}  // namespace orvane::adapter::outbound
