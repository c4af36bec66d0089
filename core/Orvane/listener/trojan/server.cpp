#include "listener/trojan/server.h"

#include "common/net/io.h"
#include "common/runtime/runtime.h"
#include "constant/inbound_type.h"
#include "listener/camouflage/camouflage.h"
#include "listener/carrier/carrier.h"
#include "log/log.h"
#include "transport/mux/session.h"
#include "transport/socks5/socks5.h"
#include "transport/trojan/trojan.h"

namespace orvane::listener::trojan {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace core = transport::shadowsocks::core;
namespace mux = transport::mux;

namespace {

// The multiplexed session of command 0x7F: smux version 1 without keep-alive.
mux::SessionConfig SessionSettings(clock::ClockPtr clock) {
  mux::SessionConfig c{.clock = std::move(clock)};
  c.max_frame_size = 32768;
  c.session_buffer = 4 * 1024 * 1024;
  c.stream_window = 65536;
  return c;
}

// One request after the key and its line end: the command, the address and (outside a session)
// the second line end, then the stream, the datagrams or the session. conn is the stream as
// accepted (its deadline and source), c what the request is read from.
net::Task<void> Serve(net::ConnPtr conn, net::ConnPtr c, bridge::ListenerHandlerPtr handler,
                      bridge::ConnContext ctx, clock::ClockPtr clock, bool in_session) {
  auto close = [&] { (void)c->Close(); };
  std::array<uint8_t, 2> crlf{};
  std::array<uint8_t, 1> cmd{};
  if (!co_await net::ReadFull(*c, cmd)) co_return close();
  if (cmd[0] != transport::trojan::kCommandTCP && cmd[0] != transport::trojan::kCommandUDP &&
      cmd[0] != kCommandMux) {
    co_return close();
  }
  auto target = co_await socks5::ReadAddr(*c);
  if (!target) co_return close();
  if (!in_session && !co_await net::ReadFull(*c, crlf)) co_return close();
  (void)conn->SetReadDeadline({});
  if (cmd[0] == kCommandMux) {
    if (in_session) co_return close();  // sessions do not nest
    auto session = mux::Session::New(c, mux::Wire::kSmux1, false, SessionSettings(clock));
    for (;;) {
      auto s = co_await session->Accept();
      if (!s) break;
      runtime::Spawn((*s)->GetExecutor(), Serve(*s, *s, handler, ctx, clock, true),
                     "trojan mux stream");
    }
    (void)session->Close();
    co_return close();
  }
  bridge::ConnMetadata m{.protocol = "trojan", .source = conn->RemoteAddr(), .destination = *target};
  Status st = Ok();
  if (cmd[0] == transport::trojan::kCommandTCP) {
    st = co_await handler->NewConnection(ctx, c, m);
  } else {
    st = co_await handler->NewPacketConnection(
        ctx, std::make_shared<transport::trojan::PacketConn>(c), m);
  }
  if (!st) handler->NewError(st.error());
  close();
}

}  // namespace

net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Keys> keys,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout) {
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  net::ConnPtr c = keys->cipher ? keys->cipher->StreamConn(conn) : conn;
  std::array<uint8_t, transport::trojan::kKeyLength> key{};
  if (!co_await net::ReadFull(*c, key)) {
    (void)c->Close();
    co_return;
  }
  auto it = keys->users.find(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  std::array<uint8_t, 2> crlf{};
  if (it == keys->users.end() || !co_await net::ReadFull(*c, crlf)) {
    (void)c->Close();
    co_return;
  }
  bridge::ConnContext ctx{.additions = std::move(additions), .user = it->second};
  co_await Serve(conn, c, std::move(handler), std::move(ctx), std::move(clock), false);
}

namespace {

using camouflage::HasCertificate;
using camouflage::SecurityLayers;

// The cipher of the Shadowsocks layer inside Trojan.
auto PickSsCipher(const config::TrojanSSOption& ss) -> decltype(core::PickCipher("", {}, "")) {
  if (ss.password.empty()) return Fail("empty password");
  return core::PickCipher(ss.method.empty() ? "AES-128-GCM" : ss.method, {}, ss.password);
}

}  // namespace

Status CheckServer(const config::TrojanServer& cfg) {
  if (cfg.ss_option.enabled) {
    if (auto c = PickSsCipher(cfg.ss_option); !c) return Fail(c.error());
  }
  if (!HasCertificate(cfg) && (ParseClientAuth(cfg.client_auth_type) != ClientAuth::kNone ||
                               !cfg.client_auth_cert.empty())) {
    return Fail("client-auth requires certificate");
  }
  const auto layers = SecurityLayers(cfg);
  if (auto st = stream::OneSecurityLayer(layers); !st) return Fail(st.error());
  if (layers.empty() && !cfg.ss_option.enabled && !cfg.allow_insecure) {
    return Fail(
        "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/"
        "allow-insecure config");
  }
  return Ok();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const config::TrojanServer& cfg,
                                                constant::TunnelPtr tunnel, Additions additions,
                                                std::chrono::milliseconds handshake_timeout) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-TROJAN"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kTrojan,
                                               .additions = additions,
                                               .mux_option = cfg.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  if (auto st = CheckServer(cfg); !st) return Fail(st.error());
  auto keys = std::make_shared<Keys>();
  for (const auto& u : cfg.users) keys->users[transport::trojan::Key(u.password)] = u.username;
  if (cfg.ss_option.enabled) {
    auto c = PickSsCipher(cfg.ss_option);
    if (!c) return Fail(c.error());
    keys->cipher = *c;
  }
  const bool has_cert = HasCertificate(cfg);
  const auto layers = SecurityLayers(cfg);
  auto built = camouflage::ForServer(cfg, layers, tunnel, env.clock);
  if (!built) return Fail(built.error());
  camouflage::Layer cam = std::move(*built);

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  AuthServer acfg = stream::TLSAuthServer(cfg, has_cert);
  const carrier::Config carriers{.ws_path = cfg.ws_path,
                                 .grpc_service_name = cfg.grpc_service_name};
  acfg.alpn = carrier::Alpn(carriers);
  const auto clock = env.clock;
  auto h = *handler;
  std::shared_ptr<const Keys> k = keys;
  stream::Handler serve = [k, h, clock, handshake_timeout](net::ConnPtr conn, constant::TunnelPtr,
                                                           auth::AuthStorePtr,
                                                           const Additions& adds) {
    return HandleConn(std::move(conn), k, h, adds, clock, handshake_timeout);
  };
  if (carriers.Any()) {
    // The websocket route and the gRPC service: each carried stream is one Trojan connection.
    serve = [k, h, carriers, clock, handshake_timeout](net::ConnPtr conn, constant::TunnelPtr,
                                                        auth::AuthStorePtr,
                                                        const Additions& adds) {
      carrier::StreamHandler one = [k, h, adds, clock, handshake_timeout](net::ConnPtr c) {
        return HandleConn(std::move(c), k, h, adds, clock, handshake_timeout);
      };
      return carrier::Serve(std::move(conn), carriers, std::move(one), clock, handshake_timeout);
    };
  }
  auto opened = stream::OpenAll(env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions,
                                "DEFAULT-TROJAN",
                                camouflage::Wrap(std::move(serve), cam, handshake_timeout));
  if (!opened) return Fail(opened.error());
  l->listeners_ = std::move(*opened);
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const {
  return stream::AddrsOf(listeners_);
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  return stream::CloseAll(listeners_);
}

}  // namespace orvane::listener::trojan
