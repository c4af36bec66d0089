#include "listener/vmess/server.h"

#include "component/tls/client/server_tls.h"

#include "common/convert/url.h"
#include "common/net/wrap/conns.h"
#include "component/tls/tls.h"
#include "constant/inbound_type.h"
#include "listener/camouflage/camouflage.h"
#include "listener/carrier/carrier.h"
#include "log/log.h"
#include "common/structure/structure.h"
#include "transport/tlsmirror/enrollment.h"
#include "transport/websocket/websocket.h"

namespace orvane::listener::vmess {

namespace inbound = adapter::inbound;
namespace vm = transport::vmess;

namespace {

transport::mkcp::Config MKCPSettings(const config::MKCPConfig& k) {
  return {.MTU = k.mtu,
          .TTI = k.tti,
          .UplinkCapacity = k.uplink_capacity,
          .DownlinkCapacity = k.downlink_capacity,
          .Congestion = k.congestion,
          .WriteBuffer = k.write_buffer,
          .ReadBuffer = k.read_buffer,
          .Seed = k.seed,
          .Header = k.header};
}

// A VMess UDP stream to its header's one destination: one datagram per chunk, replies written
// back whatever source they name.
class FixedPacketConn final : public net::PacketConn {
 public:
  FixedPacketConn(net::ConnPtr c, netip::NetAddrPtr dst) : c_(std::move(c)), dst_(std::move(dst)) {}
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto n = co_await c_->Read(b);
    if (!n) co_return Fail(n.error());
    co_return net::ReadFromResult{.n = *n, .addr = dst_};
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr&) override {
    co_return co_await c_->Write(b);
  }
  Status Close() override { return c_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  netip::NetAddrPtr dst_;
};

std::string PathOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

net::Task<void> Answer(net::ConnPtr c, std::string_view status) {
  std::string r = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)co_await c->Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
}

// Answers one enrolment control connection; a failure is logged, and the connection closed.
net::Task<void> ServeEnrolment(net::ConnPtr conn, EnrolmentRoutePtr route, clock::ClockPtr clock) {
  const context::Context ctx = context::WithClock(context::Background(), clock);
  auto st = co_await transport::tlsmirror::ServeEnrollmentControlConnection(ctx, conn, route->primary_key);
  if (!st) log::Warnln("tlsmirror enrollment control connection failed: %s", st.error().Text());
  (void)conn->Close();
}

}  // namespace

EnrolmentRoutePtr EnrolmentRouteOf(const config::TLSMirrorSettings& s) {
  if (!s.Enabled() || !s.connection_enrolment) return nullptr;
  auto key = transport::tlsmirror::DecodePrimaryKey(s.primary_key);
  if (!key) return nullptr;
  auto host = transport::tlsmirror::ServerIdentifierHost(*key);
  if (!host) return nullptr;
  return std::make_shared<const EnrolmentRoute>(EnrolmentRoute{.host = *host, .primary_key = s.primary_key});
}

bool IsEnrolmentTarget(const EnrolmentRoute& r, const netip::SocksAddr& dst) {
  const auto b = dst.Bytes();
  if (dst.Type() != netip::kSocksAtypDomainName || b.size() < 2) return false;
  const size_t n = b[1];
  if (b.size() != 2 + n + 2) return false;
  const uint16_t port = uint16_t(b[2 + n] << 8 | b[3 + n]);
  const std::string_view host(reinterpret_cast<const char*>(b.data() + 2), n);
  return port == 80 && structure::EqualFold(host, r.host);
}

net::Task<void> HandleConn(net::ConnPtr conn, vm::ServerPtr server, std::string ws_path,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout,
                           EnrolmentRoutePtr enrolment) {
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  net::ConnPtr c = conn;
  if (!ws_path.empty()) {
    auto bio = net::wrap::BufferedConn::New(conn);
    auto req = co_await transport::websocket::ReadRequestHead(*bio);
    if (!req) {
      (void)conn->Close();
      co_return;
    }
    if (PathOf(req->target) != ws_path || !transport::websocket::IsWebSocketUpgrade(*req)) {
      co_await Answer(bio, "404 Not Found");
      (void)conn->Close();
      co_return;
    }
    transport::websocket::ConnResponseWriter w(bio);
    auto ws = co_await transport::websocket::StreamUpgradedWebsocketConn(w, *req, clock);
    if (!ws) {
      (void)conn->Close();
      co_return;
    }
    c = *ws;
  }
  auto req = co_await server->Accept(c);
  if (!req) {
    (void)c->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  bridge::ConnContext ctx{.additions = std::move(additions)};
  if (!req->user.empty()) ctx.user = req->user;
  bridge::ConnMetadata m{.protocol = "vmess", .source = conn->RemoteAddr(),
                         .destination = req->destination};
  Status st = Ok();
  if (req->command == vm::kCommandTCP && enrolment && IsEnrolmentTarget(*enrolment, req->destination)) {
    co_await ServeEnrolment(req->conn, enrolment, clock);
  } else if (req->command == vm::kCommandTCP) {
    st = co_await handler->NewConnection(ctx, req->conn, m);
  } else if (req->command == vm::kCommandMux) {
    st = co_await handler->ServeVmessMux(ctx, req->conn, m);
  } else {
    const bool per_datagram = req->destination.Type() == netip::kSocksAtypDomainName &&
                              req->destination.String().starts_with(kPacketAddrMarker) &&
                              req->destination.String().size() > kPacketAddrMarker.size() &&
                              req->destination.String()[kPacketAddrMarker.size()] == ':';
    net::PacketConnPtr pc =
        per_datagram ? vm::NewPacketAddrConn(req->conn)
                     : std::make_shared<FixedPacketConn>(req->conn,
                                                         req->destination.PacketNetAddr());
    st = co_await handler->NewPacketConnection(ctx, pc, m);
  }
  if (!st) handler->NewError(st.error());
  (void)req->conn->Close();
}

namespace {

using camouflage::HasCertificate;
using camouflage::SecurityLayers;

}  // namespace

Status CheckServer(const config::VmessServer& cfg) {
  if (cfg.mekya_config.enable) {
    if (cfg.mkcp_config.enable) return Fail("mkcp-config is unavailable in mekya");
    if (!cfg.ws_path.empty() || !cfg.grpc_service_name.empty()) {
      return Fail("ws and grpc are unavailable in mekya");
    }
  }
  if (!HasCertificate(cfg) && (ParseClientAuth(cfg.client_auth_type) != ClientAuth::kNone ||
                               !cfg.client_auth_cert.empty())) {
    return Fail("client-auth requires certificate");
  }
  const auto layers = SecurityLayers(cfg);
  if (auto st = stream::OneSecurityLayer(layers); !st) return Fail(st.error());
  if (cfg.mkcp_config.enable && !layers.empty()) {
    const std::pair<const char*, const char*> tcp_only[] = {
        {"shadow-tls", "ShadowTLS"}, {"res-tls", "Restls"}, {"jls", "JLS"}};
    for (const auto& [word, shown] : tcp_only) {
      if (layers[0] == word) return Fail(std::string(shown) + " only supports TCP transports");
    }
  }
  return Ok();
}

namespace {

// The connections the stream listeners hand over, after their security layer, as one stream
// listener that mekya serves. A hand-over beyond kQueued waiting connections closes the
// connection.
class HandedListener final : public net::Listener {
 public:
  static constexpr size_t kQueued = 256;
  explicit HandedListener(net::NetAddrPtr addr) : addr_(std::move(addr)), queue_(kQueued) {}
  void Hand(net::ConnPtr conn) {
    if (!queue_.TrySend(conn)) (void)conn->Close();
  }
  net::Task<Result<net::ConnPtr>> Accept(const net::Executor&) override {
    auto c = co_await queue_.Receive();
    if (!c || queue_.IsClosed()) {
      if (c) (void)(*c)->Close();
      co_return Fail(net::ErrClosed());
    }
    co_return std::move(*c);
  }
  net::NetAddrPtr Addr() const override { return addr_; }
  Status Close() override {
    queue_.Close();
    while (auto c = queue_.TryReceive()) (void)(*c)->Close();
    return Ok();
  }

 private:
  net::NetAddrPtr addr_;
  async::Channel<net::ConnPtr> queue_;
};

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const config::VmessServer& cfg,
                                                constant::TunnelPtr tunnel, Additions additions,
                                                std::chrono::milliseconds handshake_timeout) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kVmess,
                                               .additions = additions,
                                               .mux_option = cfg.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  if (auto st = CheckServer(cfg); !st) return Fail(st.error());
  std::vector<vm::ServerUser> users;
  for (const auto& u : cfg.users) {
    users.push_back({.name = u.username, .uuid = u.uuid,
                     .alter_id = size_t(u.alter_id > 0 ? u.alter_id : 0)});
  }
  auto server = vm::Server::New(users, [clock = env.clock] { return clock->WallNow(); });
  if (!server) return Fail(server.error());
  const bool has_cert = HasCertificate(cfg);
  const auto layers = SecurityLayers(cfg);
  auto built = camouflage::ForServer(cfg, layers, tunnel, env.clock);
  if (!built) return Fail(built.error());
  camouflage::Layer cam = std::move(*built);

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  AuthServer acfg = stream::TLSAuthServer(cfg, has_cert);
  const auto clock = env.clock;
  auto h = *handler;
  auto s = *server;
  const std::string ws = cfg.ws_path;
  const carrier::Config carriers{.ws_path = cfg.ws_path,
                                 .grpc_service_name = cfg.grpc_service_name};
  acfg.alpn = carrier::Alpn(carriers);
  const EnrolmentRoutePtr enrol = EnrolmentRouteOf(cfg.tlsmirror_config);
  stream::Handler serve = [s, ws, h, clock, handshake_timeout, enrol](
                              net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                              const Additions& adds) {
    return HandleConn(std::move(conn), s, ws, h, adds, clock, handshake_timeout, enrol);
  };
  if (!carriers.grpc_service_name.empty()) {
    // One HTTP server for the gRPC service and the websocket route: each carried stream is one
    // VMess connection.
    serve = [s, carriers, h, clock, handshake_timeout, enrol](net::ConnPtr conn, constant::TunnelPtr,
                                                               auth::AuthStorePtr,
                                                               const Additions& adds) {
      carrier::StreamHandler one = [s, h, adds, clock, handshake_timeout, enrol](net::ConnPtr c) {
        return HandleConn(std::move(c), s, "", h, adds, clock, handshake_timeout, enrol);
      };
      return carrier::Serve(std::move(conn), carriers, std::move(one), clock, handshake_timeout);
    };
  }
  if (cfg.mekya_config.enable) {
    // The server offers both HTTP versions; the client keeps to the one chosen.
    acfg.alpn = {"h2", "http/1.1"};
    const auto& m = cfg.mekya_config;
    const auto& k = m.kcp;
    transport::mekya::Config mc{
        .KCP = MKCPSettings(k),
        .URL = m.url,
        .H2PoolSize = m.h2_pool_size,
        .MaxWriteDelay = m.max_write_delay,
        .MaxRequestSize = m.max_request_size,
        .PollingIntervalInitial = m.polling_interval_initial,
        .MaxWriteSize = m.max_write_size,
        .MaxWriteDurationMs = m.max_write_duration_ms,
        .MaxSimultaneousWriteConnection = m.max_simultaneous_write_connection,
        .PacketWritingBuffer = m.packet_writing_buffer};
    auto ex = env.workers->Next();
    auto local = std::make_shared<transport::mekya::TextAddr>(
        "tcp", stream::SplitListen(cfg.listen).front());
    // mekya serves the connections every address hands over behind its security layer.
    auto handed = std::make_shared<HandedListener>(local);
    auto ms = transport::mekya::Listener::Listen(
        context::WithClock(context::Background(), clock), ex, handed, std::move(mc), clock);
    if (!ms) return Fail(ms.error());
    l->mekya_ = *ms;
    auto mekya = *ms;
    serve = [handed](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                     const Additions&) -> net::Task<void> {
      handed->Hand(std::move(conn));
      co_return;
    };
    // Every mKCP connection of the sessions is one VMess stream; Close ends the loop.
    runtime::Spawn(ex, [mekya, s, h, additions, clock, handshake_timeout, enrol]() -> net::Task<void> {
      for (;;) {
        auto c = co_await mekya->Accept();
        if (!c) co_return;
        auto ex = (*c)->GetExecutor();
        runtime::Spawn(ex, HandleConn(std::move(*c), s, "", h, additions, clock, handshake_timeout, enrol),
                       "vmess mekya conn");
      }
    }, "vmess mekya accept");
  }
  if (cfg.mkcp_config.enable) {
    auto st = l->ServeMKCP(env, lc, acfg, s, ws, h, additions, handshake_timeout, cam, enrol);
    if (!st) {
      (void)l->Close();
      return Fail(st.error());
    }
    return l;
  }
  auto opened = stream::OpenAll(env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions,
                                "DEFAULT-VMESS",
                                camouflage::Wrap(std::move(serve), cam, handshake_timeout));
  if (!opened) {
    if (l->mekya_) (void)l->mekya_->Close();
    return Fail(opened.error());
  }
  l->listeners_ = std::move(*opened);
  return l;
}

namespace {

// Serves one mKCP connection with serve, which the task keeps alive.
net::Task<void> ServeOne(std::shared_ptr<const stream::Handler> serve, net::ConnPtr conn, Additions adds) {
  co_await (*serve)(std::move(conn), nullptr, nullptr, adds);
}

// ServeOne behind the TLS server chosen at the client's hello (ECH keys configured).
net::Task<void> ServeTLSOne(component::tls::client::ServerTLSPtr tls,
                            std::shared_ptr<const stream::Handler> serve, net::ConnPtr raw,
                            Additions adds, std::chrono::milliseconds handshake_timeout) {
  auto conn = co_await tls->Accept(raw, handshake_timeout);
  if (!conn) {
    (void)raw->Close();
    co_return;
  }
  co_await (*serve)(std::move(*conn), nullptr, nullptr, adds);
}

}  // namespace

Status Listener::ServeMKCP(const Env& env, const inbound::ListenConfig& lc,
                           const AuthServer& acfg, transport::vmess::ServerPtr server,
                           const std::string& ws_path, bridge::ListenerHandlerPtr handler,
                           const Additions& additions,
                           std::chrono::milliseconds handshake_timeout,
                           const camouflage::Layer& cam, EnrolmentRoutePtr enrolment) {
  auto built = stream::BuildTLS(acfg, env.paths, env.clock);
  if (!built) return Fail(built.error());
  component::tls::client::ServerTLSPtr tls;
  if (*built) tls = std::make_shared<const component::tls::client::ServerTLS>(*built);
  const auto clock = env.clock;
  for (const auto& piece : stream::SplitListen(config_.listen)) {
    auto ex = env.workers->Next();
    auto pc = lc.ListenPacketOn(ex, "udp", piece);
    if (!pc) return Fail(pc.error());
    auto kl = transport::mkcp::Listener::Listen(*pc, MKCPSettings(config_.mkcp_config), clock);
    if (!kl) {
      (void)stream::CloseOn(ex, [pc = *pc] { return pc->Close(); });
      return Fail(kl.error());
    }
    mkcp_.push_back({*kl, ex});
    mkcp_addrs_.push_back((*pc)->LocalAddr());
    // Every mKCP connection is one VMess stream (behind TLS with a certificate); Close ends the
    // loop.
    // REALITY (the one camouflage layer mKCP takes) runs on each connection first.
    auto serve = std::make_shared<const stream::Handler>(camouflage::Wrap(
        [server, ws_path, handler, clock, handshake_timeout, enrolment](
            net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr, const Additions& adds) {
          return HandleConn(std::move(conn), server, ws_path, handler, adds, clock, handshake_timeout,
                            enrolment);
        },
        cam, handshake_timeout));
    runtime::Spawn(ex, [kl = *kl, tls, serve, additions, handshake_timeout]() -> net::Task<void> {
      for (;;) {
        auto c = co_await kl->Accept();
        if (!c) co_return;
        net::ConnPtr conn = *c;
        auto cex = conn->GetExecutor();
        if (tls && tls->ReadsHello()) {
          // The TLS server is chosen at the client's hello, read in the connection's own task.
          runtime::Spawn(cex, ServeTLSOne(tls, serve, std::move(conn), additions, handshake_timeout),
                         "vmess mkcp conn");
          continue;
        }
        if (tls) conn = tls->Wrap(conn);
        runtime::Spawn(cex, ServeOne(serve, std::move(conn), additions), "vmess mkcp conn");
      }
    }, "vmess mkcp accept");
  }
  return Ok();
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const {
  if (!mkcp_addrs_.empty()) return mkcp_addrs_;
  return stream::AddrsOf(listeners_);
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  Status st = stream::CloseAll(listeners_);
  if (mekya_) (void)mekya_->Close();
  // On each listener's own worker, so that its socket is closed (the port free) on return.
  for (const auto& [kl, ex] : mkcp_) {
    (void)stream::CloseOn(ex, [kl = kl] { return kl->Close(); });
  }
  return st;
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto u = common::convert::ParseUrl(text);
  if (!u) return Fail(u.error());
  VmessURL out{.listen = u->host};
  if (u->user) {
    out.username = u->user->username;
    out.uuid = u->user->password;
  }
  return out;
}

}  // namespace orvane::listener::vmess

