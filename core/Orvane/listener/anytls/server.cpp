#include "listener/anytls/server.h"

#include <openssl/sha.h>

#include <optional>

#include "constant/inbound_type.h"
#include "listener/camouflage/camouflage.h"
#include "common/jsonw/jsonw.h"
#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "transport/anytls/session.h"
#include "transport/socks5/socks5.h"

namespace orvane::listener::anytls {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace at = transport::anytls;

std::string AnyTLSServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  if (!users.empty()) {
    w.Key("users").BeginObject();
    for (const auto& [name, pw] : users) w.Key(name).String(pw);
    w.EndObject();
  }
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  text("certificate", certificate);
  text("private-key", private_key);
  text("client-auth-type", client_auth_type);
  text("client-auth-cert", client_auth_cert);
  text("ech-key", ech_key);
  w.Key("shadow-tls");
  shadow_tls.WriteJSON(w);
  w.Key("res-tls");
  res_tls.WriteJSON(w);
  w.Key("jls-config");
  jls_config.WriteJSON(w);
  if (allow_insecure) w.Key("allow-insecure").Bool(true);
  text("padding-scheme", padding_scheme);
  w.EndObject();
  return w.Take();
}

namespace {

// What an accepted connection's authentication block gave: the carrier its session reads (with
// what the block's reads brought along first) and the user.
struct Authenticated {
  net::ConnPtr carrier;
  std::string user;
};

// Reads the block within the handshake deadline; none for an unknown digest or a short block.
net::Task<std::optional<Authenticated>> Authenticate(net::ConnPtr conn, const Keys& keys,
                                                     clock::ClockPtr clock,
                                                     std::chrono::milliseconds handshake_timeout) {
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  auto reader = std::make_shared<net::wrap::BufferedConn>(conn, 16 * 1024);
  std::array<uint8_t, 34> head{};
  if (!co_await net::ReadFull(*reader, head)) co_return std::nullopt;
  auto it = keys.users.find(std::string_view(reinterpret_cast<const char*>(head.data()), 32));
  if (it == keys.users.end()) co_return std::nullopt;
  const size_t pad = (size_t{head[32]} << 8) | head[33];
  if (pad > 0) {
    auto d = co_await reader->Discard(pad);
    if (!d || *d != pad) co_return std::nullopt;
  }
  (void)conn->SetReadDeadline({});
  std::vector<uint8_t> rest;
  if (auto cached = reader->ReadCached()) rest = std::move(*cached);
  reader.reset();  // its block is not kept for the session's life
  net::ConnPtr carrier = conn;
  if (!rest.empty()) carrier = std::make_shared<net::wrap::CachedConn>(conn, std::move(rest));
  co_return Authenticated{std::move(carrier), it->second};
}

// The session of an authenticated connection; each of its streams names its target and goes to
// the handler. Not a coroutine: what it builds lives in the session, not in the frame of the
// connection's task.
at::SessionPtr NewServerSession(Authenticated auth, net::NetAddrPtr source,
                                const at::PaddingHolderPtr& padding,
                                bridge::ListenerHandlerPtr handler, Additions additions,
                                clock::ClockPtr clock) {
  bridge::ConnContext ctx{.additions = std::move(additions), .user = std::move(auth.user)};
  return at::Session::New(
      std::move(auth.carrier),
      {.client = false,
       .padding = padding,
       .clock = std::move(clock),
       .on_new_stream = [handler = std::move(handler), ctx = std::move(ctx),
                         source = std::move(source)](at::StreamPtr s) -> net::Task<void> {
         auto target = co_await socks5::ReadAddr(*s);
         if (!target) co_return;
         if (!co_await s->HandshakeSuccess()) co_return;
         bridge::ConnMetadata m{.protocol = "anytls", .source = source, .destination = *target};
         auto st = co_await handler->NewConnection(ctx, s, m);
         if (!st) handler->NewError(st.error());
       }});
}

// Authenticates conn and makes its session; null when the block is refused. Its frame (the
// handshake's state and the connection's settings) goes once it returns.
net::Task<at::SessionPtr> Accept(net::ConnPtr conn, std::shared_ptr<const Keys> keys,
                                 bridge::ListenerHandlerPtr handler, Additions additions,
                                 clock::ClockPtr clock,
                                 std::chrono::milliseconds handshake_timeout) {
  auto auth = co_await Authenticate(conn, *keys, clock, handshake_timeout);
  if (!auth) co_return nullptr;
  co_return NewServerSession(std::move(*auth), conn->RemoteAddr(), keys->padding,
                             std::move(handler), std::move(additions), std::move(clock));
}

// The frame the connection's task keeps for the connection's life.
net::Task<void> ServeConn(net::ConnPtr conn, net::Task<at::SessionPtr> accept) {
  if (auto session = co_await std::move(accept)) co_await session->Serve();
  (void)conn->Close();
}

}  // namespace

net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Keys> keys,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout) {
  net::ConnPtr served = conn;
  auto accept = Accept(std::move(conn), std::move(keys), std::move(handler), std::move(additions),
                       std::move(clock), handshake_timeout);
  return ServeConn(std::move(served), std::move(accept));
}

// The camouflage handshake's limit (AnyTLS has no handshake time-out of its own).
constexpr std::chrono::seconds kCamouflageTimeout{10};

namespace {

using camouflage::HasCertificate;
using camouflage::SecurityLayers;

}  // namespace

Status CheckServer(const AnyTLSServer& cfg) {
  if (!HasCertificate(cfg) && (ParseClientAuth(cfg.client_auth_type) != ClientAuth::kNone ||
                               !cfg.client_auth_cert.empty())) {
    return Fail("client-auth requires certificate");
  }
  const auto layers = SecurityLayers(cfg);
  if (auto st = stream::OneSecurityLayer(layers); !st) return Fail(st.error());
  if (!cfg.padding_scheme.empty()) {
    at::PaddingHolder padding;
    if (!at::UpdatePaddingScheme(cfg.padding_scheme, padding)) {
      return Fail("incorrect padding scheme format");
    }
  }
  if (layers.empty() && !cfg.allow_insecure) {
    return Fail(
        "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config");
  }
  return Ok();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                                Additions additions) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-ANYTLS"), inbound::WithSpecialRules("")};
  }
  if (auto st = CheckServer(cfg); !st) return Fail(st.error());
  const bool has_cert = HasCertificate(cfg);
  const auto layers = SecurityLayers(cfg);
  auto built = camouflage::ForServer(cfg, layers, tunnel, env.clock);
  if (!built) return Fail(built.error());
  camouflage::Layer cam = std::move(*built);
  auto keys = std::make_shared<Keys>();
  for (const auto& [name, pw] : cfg.users) {
    std::array<uint8_t, 32> d{};
    SHA256(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(), d.data());
    keys->users[std::string(reinterpret_cast<const char*>(d.data()), d.size())] = name;
  }
  keys->padding = std::make_shared<at::PaddingHolder>();
  // The scheme was checked above.
  const std::string_view scheme =
      cfg.padding_scheme.empty() ? std::string_view(at::DefaultPaddingScheme()) : cfg.padding_scheme;
  at::UpdatePaddingScheme(scheme, *keys->padding);
  auto handler = bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kAnyTLS, .additions = additions});
  if (!handler) return Fail(handler.error());

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  const AuthServer acfg = stream::TLSAuthServer(cfg, has_cert);
  const auto clock = env.clock;
  auto h = *handler;
  std::shared_ptr<const Keys> k = keys;
  auto opened = stream::OpenAll(env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions,
                                "DEFAULT-ANYTLS",
                                camouflage::Wrap(
                                    [k, h, clock](net::ConnPtr conn, constant::TunnelPtr,
                                                  auth::AuthStorePtr, const Additions& adds) {
                                      return HandleConn(std::move(conn), k, h, adds, clock);
                                    },
                                    cam, kCamouflageTimeout));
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

}  // namespace orvane::listener::anytls
