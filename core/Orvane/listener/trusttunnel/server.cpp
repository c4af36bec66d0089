#include "listener/trusttunnel/server.h"

#include <algorithm>
#include <cctype>

#include "common/jsonw/jsonw.h"
#include "listener/bridge/bridge.h"
#include "log/log.h"

namespace orvane::listener::trusttunnel {

namespace inbound = adapter::inbound;
namespace tt = transport::trusttunnel;

std::string TrustTunnelServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  if (!users.empty()) {
    w.Key("users").BeginObject();
    for (const auto& [name, pw] : users) w.Key(name).String(pw);
    w.EndObject();
  }
  w.Key("certificate").String(certificate);
  w.Key("private-key").String(private_key);
  if (!client_auth_type.empty()) w.Key("client-auth-type").String(client_auth_type);
  if (!client_auth_cert.empty()) w.Key("client-auth-cert").String(client_auth_cert);
  w.Key("ech-key").String(ech_key);
  if (!network.empty()) {
    w.Key("network").BeginArray();
    for (const auto& n : network) w.String(n);
    w.EndArray();
  }
  if (!congestion_controller.empty()) w.Key("congestion-controller").String(congestion_controller);
  if (cwnd != 0) w.Key("cwnd").Int(cwnd);
  if (!bbr_profile.empty()) w.Key("bbr-profile").String(bbr_profile);
  w.EndObject();
  return w.Take();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const TrustTunnelServer& cfg,
                                                constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-TRUSTTUNNEL"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kTrustTunnel, .additions = additions});
  if (!handler) return Fail(handler.error());
  if (cfg.certificate.empty() || cfg.private_key.empty()) {
    return Fail("disallow using TrustTunnel without certificates config");
  }
  bool tcp = cfg.network.empty(), udp = false;
  for (const auto& n : cfg.network) {
    std::string low = n;
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (low.rfind("tcp", 0) == 0) tcp = true;
    if (low.rfind("udp", 0) == 0) udp = true;
  }
  if (udp) return Fail("TrustTunnel over HTTP/3 is not built yet");

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  auto h = *handler;
  tt::ServerHandler sh;
  sh.new_connection = [h](std::string user, net::ConnPtr conn, net::NetAddrPtr source,
                          transport::socks5::Addr dest) -> net::Task<void> {
    bridge::ConnContext ctx{.user = std::move(user)};
    bridge::ConnMetadata m{.protocol = "trusttunnel", .source = source, .destination = dest};
    auto st = co_await h->NewConnection(ctx, std::move(conn), m);
    if (!st) h->NewError(st.error());
  };
  sh.new_packet_connection = [h](std::string user, net::PacketConnPtr pc, net::NetAddrPtr source,
                                 transport::socks5::Addr dest) -> net::Task<void> {
    bridge::ConnContext ctx{.user = std::move(user)};
    bridge::ConnMetadata m{.protocol = "trusttunnel", .source = source, .destination = dest};
    auto st = co_await h->NewPacketConnection(ctx, std::move(pc), m);
    if (!st) h->NewError(st.error());
  };
  sh.error = [](const std::string& text) { log::Errorln("%s", text); };
  auto ctx = context::WithClock(context::Background(), env.clock);
  l->service_ = std::make_shared<tt::Service>(ctx, env.clock, cfg.users, std::move(sh));
  if (!tcp) return l;

  const AuthServer acfg = stream::TLSAuthServer(cfg, true);
  std::weak_ptr<tt::Service> weak = l->service_;
  auto opened = stream::OpenAll(
      env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions, "DEFAULT-TRUSTTUNNEL",
      [weak](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
             const Additions&) -> net::Task<void> {
        auto s = weak.lock();
        if (!s) {
          (void)conn->Close();
          co_return;
        }
        co_await s->ServeConn(std::move(conn));
      });
  if (!opened) return Fail(opened.error());
  l->listeners_ = std::move(*opened);
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::AddrsOf(listeners_); }

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  return stream::CloseAll(listeners_);
}

}  // namespace orvane::listener::trusttunnel
