#include "listener/vless/server.h"

#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "common/utils/uuid.h"
#include "constant/inbound_type.h"
#include "listener/camouflage/camouflage.h"
#include "listener/carrier/carrier.h"
#include "log/log.h"
#include "transport/gun/server/server.h"
#include "transport/socks5/socks5.h"
#include "transport/websocket/websocket.h"

namespace orvane::listener::vless {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace enc = transport::vless::encryption;
namespace xhttp = transport::xhttp;
using net::Task;

namespace {

using net::ReadFull;

std::string UuidText(const vl::Uuid& id) {
  utils::UUID u;
  u.bytes = id;
  return u.String();
}

// The request's destination as a SOCKS address (what the bridge takes).
netip::SocksAddr SocksAddr(const vl::DstAddr& d) {
  std::vector<uint8_t> b;
  b.reserve(d.addr.size() + 3);
  b.push_back(d.addr_type == vl::kAtypIPv4 ? netip::kSocksAtypIPv4
              : d.addr_type == vl::kAtypDomain ? netip::kSocksAtypDomainName
                                               : netip::kSocksAtypIPv6);
  b.insert(b.end(), d.addr.begin(), d.addr.end());
  b.push_back(uint8_t(d.port >> 8));
  b.push_back(uint8_t(d.port));
  return netip::SocksAddr(std::move(b));
}

}  // namespace

Task<Result<vl::Request>> ReadRequest(net::Conn& c) {
  uint8_t h[18];
  if (auto s = co_await ReadFull(c, {h, 1}); !s) co_return Fail(s.error());
  if (h[0] != vl::kVersion) co_return Fail(Errorf("unknown version: %d", int(h[0])));
  if (auto s = co_await ReadFull(c, {h + 1, 17}); !s) co_return Fail(s.error());
  vl::Request r;
  std::copy_n(h + 1, 16, r.uuid.begin());
  if (h[17] != 0) {
    std::vector<uint8_t> a(h[17]);
    if (auto s = co_await ReadFull(c, a); !s) co_return Fail(s.error());
    auto addons = vl::Addons::Unmarshal(a);
    if (!addons) co_return Fail(addons.error());
    r.addons = std::move(*addons);
  }
  uint8_t cmd;
  if (auto s = co_await ReadFull(c, {&cmd, 1}); !s) co_return Fail(s.error());
  r.command = cmd;
  if (cmd == vl::kCommandMux) {
    r.dst.mux = true;
    co_return r;
  }
  r.dst.udp = cmd == vl::kCommandUDP;
  uint8_t pa[3];
  if (auto s = co_await ReadFull(c, pa); !s) co_return Fail(s.error());
  r.dst.port = uint16_t(pa[0] << 8 | pa[1]);
  r.dst.addr_type = pa[2];
  size_t len = 0;
  if (pa[2] == vl::kAtypIPv4) {
    len = 4;
  } else if (pa[2] == vl::kAtypIPv6) {
    len = 16;
  } else if (pa[2] == vl::kAtypDomain) {
    uint8_t l;
    if (auto s = co_await ReadFull(c, {&l, 1}); !s) co_return Fail(s.error());
    r.dst.addr.push_back(l);
    len = l;
  } else {
    co_return Fail(Errorf("unknown address type: %d", int(pa[2])));
  }
  const size_t at = r.dst.addr.size();
  r.dst.addr.resize(at + len);
  if (auto s = co_await ReadFull(c, std::span<uint8_t>(r.dst.addr).subspan(at)); !s) {
    co_return Fail(s.error());
  }
  co_return r;
}

void Service::UpdateUsers(const std::vector<std::string>& names,
                          const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  std::map<vl::Uuid, std::string> users;
  std::map<std::string, std::string> flow;
  for (size_t i = 0; i < names.size() && i < uuids.size() && i < flows.size(); ++i) {
    users[utils::UUIDMap(uuids[i]).bytes] = names[i];
    flow[names[i]] = flows[i];
  }
  user_map_ = std::move(users);
  user_flow_ = std::move(flow);
}

Task<Status> Service::NewConnection(bridge::ConnContext ctx, net::ConnPtr conn,
                                    bridge::ConnMetadata m) const {
  auto req = co_await ReadRequest(*conn);
  if (!req) co_return Fail(req.error());
  auto user = user_map_.find(req->uuid);
  if (user == user_map_.end()) co_return Fail("unknown UUID: " + UuidText(req->uuid));
  ctx.user = user->second;
  const std::string& want = req->addons.flow;
  if (!want.empty()) {
    auto f = user_flow_.find(user->second);
    const std::string have = f == user_flow_.end() ? "" : f->second;
    if (want != have) {
      co_return Fail("flow mismatch: expected " + (have.empty() ? std::string("none") : have) +
                     ", but got " + want);
    }
    if (want != vl::vision::kFlow) co_return Fail("unknown flow: " + want);
  }
  // The request is complete: the handshake deadline no longer applies.
  (void)conn->SetReadDeadline({});
  switch (req->command) {
    case vl::kCommandTCP: {
      auto s = vl::NewServerStream(conn, conn, *req);
      if (!s) co_return Fail(Errorf("initialize vision: %s", s.error().Text()));
      m.destination = SocksAddr(req->dst);
      co_return co_await handler_->NewConnection(ctx, *s, m);
    }
    case vl::kCommandUDP: {
      if (!want.empty()) co_return Fail(std::string(vl::vision::kFlow) + " flow does not support UDP");
      m.destination = SocksAddr(req->dst);
      auto pc = std::make_shared<vl::PacketConn>(std::make_shared<vl::ServerConn>(conn),
                                                 m.destination.PacketNetAddr());
      co_return co_await handler_->NewPacketConnection(ctx, pc, m);
    }
    case vl::kCommandMux: {
      auto s = vl::NewServerStream(conn, conn, *req);
      if (!s) co_return Fail(Errorf("initialize vision: %s", s.error().Text()));
      co_return co_await handler_->ServeVmessMux(ctx, *s, m);
    }
    default:
      co_return Fail(Errorf("unknown command: %d", int(req->command)));
  }
}

std::vector<std::string> Alpn(const carrier::Config& carriers, bool xhttp) {
  auto alpn = carrier::Alpn(carriers);
  if (!xhttp) return alpn;
  auto front = [&alpn](const std::string& p) {
    if (std::find(alpn.begin(), alpn.end(), p) == alpn.end()) alpn.insert(alpn.begin(), p);
  };
  front("http/1.1");
  front("h2");
  return alpn;
}

Task<void> HandleConn(net::ConnPtr conn, ServicePtr service, enc::ServerInstancePtr decryption,
                      Additions additions, clock::ClockPtr clock,
                      std::chrono::milliseconds handshake_timeout) {
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  net::ConnPtr c = conn;
  if (decryption) {
    auto d = co_await decryption->Handshake(conn);
    if (!d) {
      (void)conn->Close();
      co_return;
    }
    c = *d;
  }
  bridge::ConnContext ctx{.additions = std::move(additions)};
  bridge::ConnMetadata m{.protocol = "vless", .source = conn->RemoteAddr()};
  if (auto st = co_await service->NewConnection(ctx, c, m); !st) (void)c->Close();
}

namespace {

using camouflage::HasCertificate;
using camouflage::SecurityLayers;

}  // namespace

Status CheckServer(const config::VlessServer& cfg) {
  if (!HasCertificate(cfg) && (ParseClientAuth(cfg.client_auth_type) != ClientAuth::kNone ||
                               !cfg.client_auth_cert.empty())) {
    return Fail("client-auth requires certificate");
  }
  const auto layers = SecurityLayers(cfg);
  if (auto st = stream::OneSecurityLayer(layers); !st) return Fail(st.error());
  const auto& mode = cfg.xhttp_config.mode;
  if (!mode.empty() && mode != "auto" && mode != "stream-one" && mode != "stream-up" &&
      mode != "packet-up") {
    return Fail("unsupported xhttp mode");
  }
  // A decryption setting that does not decode fails the listener's start with its own error.
  const bool decryption = !cfg.decryption.empty() && cfg.decryption != "none";
  if (layers.empty() && !decryption && !cfg.allow_insecure) {
    return Fail(
        "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/"
        "decryption/allow-insecure config");
  }
  return Ok();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const config::VlessServer& cfg,
                                                constant::TunnelPtr tunnel, Additions additions,
                                                std::chrono::milliseconds handshake_timeout) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-VLESS"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kVless,
                                               .additions = additions,
                                               .mux_option = cfg.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  auto service = std::make_shared<Service>(*handler);
  {
    std::vector<std::string> names, uuids, flows;
    for (const auto& u : cfg.users) {
      names.push_back(u.username);
      uuids.push_back(u.uuid);
      flows.push_back(u.flow);
    }
    service->UpdateUsers(names, uuids, flows);
  }
  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  if (!cfg.decryption.empty() && cfg.decryption != "none") {
    auto d = enc::NewServer(cfg.decryption, env.clock,
                            env.workers->Next());
    if (!d) return Fail(d.error());
    l->decryption_ = *d;
  }
  // From here on a failure closes what was built (the decryption instance, opened sockets).
  auto fail = [&l](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };
  if (auto st = CheckServer(cfg); !st) return fail(st.error());
  const bool has_cert = HasCertificate(cfg);
  const auto layers = SecurityLayers(cfg);
  auto built = camouflage::ForServer(cfg, layers, tunnel, env.clock);
  if (!built) return fail(built.error());
  camouflage::Layer cam = std::move(*built);
  const auto& xc = cfg.xhttp_config;

  const auto clock = env.clock;
  ServicePtr svc = service;
  auto dec = l->decryption_;
  std::shared_ptr<xhttp::requestHandler> xh;
  const carrier::Config carriers{.ws_path = cfg.ws_path,
                                 .grpc_service_name = cfg.grpc_service_name};
  carrier::StreamHandler one = [svc, dec, additions, clock, handshake_timeout](net::ConnPtr c) {
    return HandleConn(std::move(c), svc, dec, additions, clock, handshake_timeout);
  };
  // With XHTTP the gRPC service takes the requests XHTTP does not.
  xhttp::Handler grpc_fallback;
  if (!carriers.grpc_service_name.empty()) {
    grpc_fallback = transport::gun::NewServerHandler(carriers.grpc_service_name, one, nullptr, clock);
  }
  if (xc.Configured()) {
    xhttp::Config x{.Host = xc.host,
                    .Path = xc.path,
                    .Mode = xc.mode,
                    .XPaddingBytes = xc.x_padding_bytes,
                    .XPaddingObfsMode = xc.x_padding_obfs_mode,
                    .XPaddingKey = xc.x_padding_key,
                    .XPaddingHeader = xc.x_padding_header,
                    .XPaddingPlacement = xc.x_padding_placement,
                    .XPaddingMethod = xc.x_padding_method,
                    .UplinkHTTPMethod = xc.uplink_http_method,
                    .SessionPlacement = xc.session_placement,
                    .SessionKey = xc.session_key,
                    .SeqPlacement = xc.seq_placement,
                    .SeqKey = xc.seq_key,
                    .UplinkDataPlacement = xc.uplink_data_placement,
                    .UplinkDataKey = xc.uplink_data_key,
                    .UplinkChunkSize = xc.uplink_chunk_size,
                    .NoSSEHeader = xc.no_sse_header,
                    .ScStreamUpServerSecs = xc.sc_stream_up_server_secs,
                    .ScMaxBufferedPosts = xc.sc_max_buffered_posts,
                    .ScMaxEachPostBytes = xc.sc_max_each_post_bytes};
    auto h = xhttp::NewServerHandler(
        std::move(x),
        [svc, dec, additions, clock, handshake_timeout](net::ConnPtr c) {
          auto ex = c->GetExecutor();
          runtime::Spawn(ex, HandleConn(std::move(c), svc, dec, additions, clock,
                                        handshake_timeout),
                         "vless-xhttp");
        },
        grpc_fallback, clock);
    if (!h) return fail(h.error());
    xh = *h;
  }

  AuthServer acfg = stream::TLSAuthServer(cfg, has_cert);
  acfg.alpn = Alpn(carriers, xc.Configured());
  const std::string ws = cfg.ws_path;
  stream::Handler serve;
  if (xh && !ws.empty()) {
    // XHTTP beside the websocket route: HTTP/2 is XHTTP's (and the gRPC service's); HTTP/1.1 is
    // XHTTP's but for the upgrades at the path.
    xhttp::Handler http = xh->AsHandler();
    serve = [xh, http, ws, one, clock, handshake_timeout](
                net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                const Additions&) -> Task<void> {
      (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
      // Each HTTP/1.1 request that is the upgrade at the path leaves XHTTP for the route, the
      // first of a connection or a later one.
      std::function<Task<void>(net::ConnPtr)> http1 = [xh, http, conn, ws, one, clock](net::ConnPtr c) {
        (void)conn->SetReadDeadline({});
        return xhttp::ServeConn(std::move(c), http, {}, carrier::WebsocketBeside(ws, one, clock));
      };
      xhttp::Handler h2 = [http, conn](xhttp::ResponseWriterPtr w,
                                       xhttp::ServerRequestPtr r) -> Task<void> {
        (void)conn->SetReadDeadline({});
        return http(std::move(w), std::move(r));
      };
      return transport::gun::ServeHTTPCarriers(std::move(conn), std::move(h2), std::move(http1));
    };
  } else if (xh) {
    // Every connection on the port is HTTP: the XHTTP handler picks the carried streams out.
    xhttp::Handler http = xh->AsHandler();
    serve = [xh, http](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                       const Additions&) -> Task<void> {
      return xhttp::ServeConn(std::move(conn), http, {});
    };
  } else if (!carriers.grpc_service_name.empty()) {
    // The gRPC service, and the websocket route when there is one, on one HTTP server.
    serve = [carriers, one, clock, handshake_timeout](net::ConnPtr conn, constant::TunnelPtr,
                                                      auth::AuthStorePtr,
                                                      const Additions&) -> Task<void> {
      return carrier::Serve(std::move(conn), carriers, one, clock, handshake_timeout);
    };
  } else {
    // A raw connection carries no additions of its own (the handler's apply); a websocket one
    // carries the listener's.
    serve = [svc, dec, ws, clock, handshake_timeout](
                net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                const Additions& listener_adds) -> Task<void> {
      Additions adds = ws.empty() ? Additions{} : listener_adds;
      return [](net::ConnPtr conn, ServicePtr svc, enc::ServerInstancePtr dec, std::string ws,
                Additions adds, clock::ClockPtr clock,
                std::chrono::milliseconds timeout) -> Task<void> {
        if (!ws.empty()) {
          (void)conn->SetReadDeadline(clock->Now() + timeout);
          auto c = co_await carrier::UpgradeWebsocket(conn, ws, clock);
          if (!c) {
            (void)conn->Close();
            co_return;
          }
          conn = c;
        }
        co_await HandleConn(std::move(conn), svc, dec, std::move(adds), clock, timeout);
      }(std::move(conn), svc, dec, ws, adds, clock, handshake_timeout);
    };
  }
  auto opened = stream::OpenAll(env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions,
                                "DEFAULT-VLESS",
                                camouflage::Wrap(std::move(serve), cam, handshake_timeout));
  if (!opened) return fail(opened.error());
  l->listeners_ = std::move(*opened);
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::AddrsOf(listeners_); }

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  Status last = stream::CloseAll(listeners_);
  if (decryption_) (void)decryption_->Close();
  return last;
}

}  // namespace orvane::listener::vless
