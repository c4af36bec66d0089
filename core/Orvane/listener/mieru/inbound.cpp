#include "listener/mieru/inbound.h"

#include "common/jsonw/jsonw.h"
#include "constant/inbound_type.h"
#include "log/log.h"
#include "common/runtime/runtime.h"
#include "transport/mieru/session_udp.h"
#include "transport/mieru/udp.h"
#include "transport/socks5/socks5.h"

namespace orvane::listener::mieru {

namespace S = structure;
namespace mr = transport::mieru;

const S::Fields& MieruOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&MieruOption::base>("BaseOption"),
      S::Field<&MieruOption::transport>("Transport", R"(inbound:"transport")"),
      S::Field<&MieruOption::users>("Users", R"(inbound:"users")"),
      S::Field<&MieruOption::traffic_pattern>("TrafficPattern",
                                              R"(inbound:"traffic-pattern,omitempty")"),
      S::Field<&MieruOption::user_hint_is_mandatory>(
          "UserHintIsMandatory", R"(inbound:"user-hint-is-mandatory,omitempty")"),
  };
  return f;
}

std::string MieruServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Listen").String(listen);
  w.Key("Transport").String(transport);
  w.Key("Users").BeginObject();
  for (const auto& [name, password] : users) w.Key(name).String(password);
  w.EndObject();
  w.Key("UserHintIsMandatory").Bool(user_hint_is_mandatory);
  w.EndObject();
  return w.Take();
}

std::string OptionToString(const MieruOption& o) {
  jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  w.Key("Transport").String(o.transport);
  w.Key("Users").BeginObject();
  for (const auto& [name, password] : o.users) w.Key(name).String(password);
  w.EndObject();
  w.Key("TrafficPattern").String(o.traffic_pattern);
  w.Key("UserHintIsMandatory").Bool(o.user_hint_is_mandatory);
  w.EndObject();
  return w.Take();
}

Status ValidateMieruOption(const MieruOption& o) {
  if (o.transport != "TCP" && o.transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.users.empty()) return Fail("users is empty");
  for (const auto& [name, password] : o.users) {
    if (name.empty()) return Fail("username is empty");
    if (password.empty()) return Fail("password is empty");
  }
  if (!o.traffic_pattern.empty()) {
    return Fail(Errorf("failed to decode traffic pattern %q: %w", o.traffic_pattern,
                       Error::New("mieru traffic patterns are not built yet")));
  }
  return Ok();
}

Result<MieruServer> BuildMieruServerConfig(const MieruOption& o, std::string listen) {
  if (auto s = ValidateMieruOption(o); !s)
    return Fail(Errorf("failed to validate mieru option: %w", s.error()));
  if (o.base.port.empty()) return Fail("port is not set");
  return MieruServer{.listen = std::move(listen),
                     .transport = o.transport,
                     .users = o.users,
                     .user_hint_is_mandatory = o.user_hint_is_mandatory};
}

namespace {

// Answers a session's proxy request and hands the stream or the association to the tunnel.
net::Task<void> ServeRequest(net::ConnPtr session, std::function<net::Task<Status>(uint8_t)> reply,
                             std::string user, mr::Request request,
                             bridge::ListenerHandlerPtr handler, Additions additions) {
  const uint8_t cmd = request.command;
  if (cmd != mr::kCommandConnect && cmd != mr::kCommandUDPAssociate) {
    // BIND and unknown commands: refused, and the session is closed.
    (void)co_await reply(transport::socks5::kErrCommandNotSupported);
    (void)session->Close();
    co_return;
  }
  if (!co_await reply(0)) {
    (void)session->Close();
    co_return;
  }
  bridge::ConnContext ctx{.additions = std::move(additions), .user = std::move(user)};
  bridge::ConnMetadata m{
      .protocol = "mieru", .source = session->RemoteAddr(), .destination = request.target};
  Status st = Ok();
  if (cmd == mr::kCommandConnect) {
    st = co_await handler->NewConnection(ctx, session, m);
  } else {
    auto pc = std::make_shared<mr::AssociatePacketConn>(session);
    st = co_await handler->NewPacketConnection(ctx, pc, m);
  }
  if (!st) handler->NewError(st.error());
  (void)session->Close();
}

}  // namespace

net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const mr::ServerOptions> opts,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout) {
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch())
          .count();
  auto req = co_await mr::ServerHandshake(conn, *opts, now);
  if (!req) {
    log::Debugln("[Mieru] %s: %s", conn->RemoteAddr() ? conn->RemoteAddr()->String() : "?",
                 req.error().Text());
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  std::shared_ptr<mr::SessionConn> session = req->conn;
  std::function<net::Task<Status>(uint8_t)> reply = [session](uint8_t code) -> net::Task<Status> {
    const netip::SocksAddr unbound;
    co_return co_await mr::Reply(*session, code, unbound);
  };
  co_await ServeRequest(session, std::move(reply), std::move(req->user),
                        std::move(req->request), std::move(handler), std::move(additions));
}

void ServeUDPRequest(mr::UDPRequest req, bridge::ListenerHandlerPtr handler,
                     Additions additions) {
  auto session = req.session;
  std::function<net::Task<Status>(uint8_t)> reply = [session](uint8_t code) -> net::Task<Status> {
    const netip::SocksAddr unbound;
    co_return co_await session->Reply(code, unbound);
  };
  runtime::Spawn(session->GetExecutor(),
                 ServeRequest(session, std::move(reply), std::move(req.user),
                              std::move(req.request), std::move(handler), std::move(additions)),
                 "mieru udp session");
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env,
                                                const adapter::inbound::ListenConfig& lc,
                                                const MieruServer& cfg, constant::TunnelPtr tunnel,
                                                Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-MIERU"),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kMieru, .additions = additions});
  if (!handler) return Fail(handler.error());
  auto opts = std::make_shared<const mr::ServerOptions>(
      mr::MakeServerOptions(cfg.users, cfg.user_hint_is_mandatory));
  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  const AuthServer acfg{.enable = true, .auth_store = auth::NilAuthStore()};
  const auto clock = env.clock;
  auto h = *handler;
  if (cfg.transport == "UDP") {
    for (const auto& addr : stream::SplitListen(cfg.listen)) {
      auto pc = lc.ListenPacketOn(env.workers->Next(), "udp", addr);
      if (!pc) {
        (void)l->Close();
        return Fail(Errorf("failed to start mieru server: %w", pc.error()));
      }
      l->sockets_.push_back(*pc);
      l->udp_servers_.push_back(mr::UDPServer::Start(
          *pc, clock, opts, [h, additions](mr::UDPRequest r) {
            ServeUDPRequest(std::move(r), h, additions);
          }));
    }
    return l;
  }
  auto opened = stream::OpenAll(
      env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions, "DEFAULT-MIERU",
      [opts, h, clock](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                       const Additions& adds) {
        return HandleConn(std::move(conn), opts, h, adds, clock, kHandshakeTimeout);
      });
  if (!opened) return Fail(Errorf("failed to start mieru server: %w", opened.error()));
  l->listeners_ = std::move(*opened);
  return l;
}

Listener::~Listener() { (void)Close(); }

// The configured addresses (the entry's listen address with each of its ports), not the bound
// ones: the inbound's Address and its "listening at" line show what the entry says.
std::vector<net::NetAddrPtr> Listener::AddrList() const {
  std::vector<net::NetAddrPtr> out;
  const std::string network = config_.transport == "UDP" ? "udp" : "tcp";
  for (const auto& addr : stream::SplitListen(config_.listen)) {
    if (auto a = netip::ParseAddrPort(addr)) {
      out.push_back(std::make_shared<netip::SockAddr>(network, *a));
    }
  }
  return out;
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  Status last = Ok();
  for (auto& s : udp_servers_) s->Close();
  for (auto& s : listeners_) {
    if (auto st = s->Close(); !st) last = st;
  }
  return last;
}

}  // namespace orvane::listener::mieru

namespace orvane::listener {

void RegisterMieru(inbound::InboundTypes& types) {
  using namespace mieru;
  inbound::AddListener(types, "mieru", MieruOption{}, [](std::shared_ptr<MieruOption> o) {
    auto c = std::make_shared<inbound::Config<MieruOption>>(o);
    auto record = std::make_shared<MieruServer>();
    auto l =
        inbound::ServerInbound::New(o->base, c, "Mieru", inbound::OpenServer<Listener>(record));
    if (!l) return l;
    auto built = BuildMieruServerConfig(*o, (*l)->RawAddress());
    if (!built) return decltype(l)(Fail(Errorf("failed to build mieru server config: %w", built.error())));
    *record = std::move(*built);
    return l;
  });
}

}  // namespace orvane::listener
