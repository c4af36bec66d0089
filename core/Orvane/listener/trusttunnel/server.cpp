#include "listener/trusttunnel/server.h"

#include <algorithm>
#include <cctype>

#include <future>

#include "common/jsonw/jsonw.h"
#include "common/runtime/runtime.h"
#include "constant/inbound_type.h"
#include "listener/bridge/bridge.h"
#include "listener/stream/quic_tls.h"
#include "log/log.h"
#include "transport/quic/dial/dial_quic.h"

namespace orvane::listener::trusttunnel {

namespace inbound = adapter::inbound;
namespace tt = transport::trusttunnel;
namespace quic = transport::quic;
namespace tc = component::tls::client;

namespace {

// Bounds a TCP connection's TLS handshake and HTTP/2 client preface: the read deadline set at
// the accept is lifted once the preface's bytes have been read.
class HandshakeBound final : public net::ForwardingConn {
 public:
  static constexpr size_t kPrefaceBytes = 24;
  HandshakeBound(net::ConnPtr c, const clock::ClockPtr& clock) : net::ForwardingConn(std::move(c)) {
    (void)next_->SetReadDeadline(clock->Now() + kHandshakeTimeout);
  }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await next_->Read(b);
    if (n && read_ < kPrefaceBytes) {
      read_ += *n;
      if (read_ >= kPrefaceBytes) (void)next_->SetReadDeadline({});
    }
    co_return n;
  }

 private:
  size_t read_ = 0;
};

// Hands every QUIC connection the listener accepts to the service, with the configured
// congestion controller.
net::Task<void> AcceptQUIC(std::shared_ptr<quic::endpoint::Listener> l, std::weak_ptr<tt::Service> weak,
                      std::string cc, int cwnd, std::string profile) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto s = weak.lock();
    if (!s) {
      (void)(*c)->CloseWithError(0, "");
      co_return;
    }
    quic::dial::SetCongestionController(**c, cc, cwnd, profile);
    runtime::Spawn((*c)->GetExecutor(), s->ServeQUIC(*c), "trusttunnel h3 connection");
  }
}

}  // namespace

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

namespace {

// Whether the settings serve TLS over TCP and QUIC: entries beginning with "tcp" or "udp", in any
// case; none at all means TCP.
std::pair<bool, bool> Networks(const TrustTunnelServer& cfg) {
  bool tcp = cfg.network.empty(), udp = false;
  for (const auto& n : cfg.network) {
    std::string low = n;
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (low.rfind("tcp", 0) == 0) tcp = true;
    if (low.rfind("udp", 0) == 0) udp = true;
  }
  return {tcp, udp};
}

}  // namespace

Status CheckServer(const TrustTunnelServer& cfg) {
  if (cfg.certificate.empty() || cfg.private_key.empty()) {
    return Fail("disallow using TrustTunnel without certificates config");
  }
  // A list naming neither would open no socket at all.
  if (const auto [tcp, udp] = Networks(cfg); !tcp && !udp) {
    std::string names;
    for (const auto& n : cfg.network) names += (names.empty() ? "" : ", ") + n;
    return Fail("trusttunnel: network has neither tcp nor udp: " + names);
  }
  return Ok();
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
  if (auto st = CheckServer(cfg); !st) return Fail(st.error());
  const auto [tcp, udp] = Networks(cfg);

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  auto h = *handler;
  tt::ServerHandler sh;
  sh.new_connection = [h](std::string user, net::ConnPtr conn, net::NetAddrPtr source,
                          netip::SocksAddr dest) -> net::Task<void> {
    bridge::ConnContext ctx{.user = std::move(user)};
    bridge::ConnMetadata m{.protocol = "trusttunnel", .source = source, .destination = dest};
    auto st = co_await h->NewConnection(ctx, std::move(conn), m);
    if (!st) h->NewError(st.error());
  };
  sh.new_packet_connection = [h](std::string user, net::PacketConnPtr pc, net::NetAddrPtr source,
                                 netip::SocksAddr dest) -> net::Task<void> {
    bridge::ConnContext ctx{.user = std::move(user)};
    bridge::ConnMetadata m{.protocol = "trusttunnel", .source = source, .destination = dest};
    auto st = co_await h->NewPacketConnection(ctx, std::move(pc), m);
    if (!st) h->NewError(st.error());
  };
  sh.error = [](const std::string& text) { log::Errorln("%s", text); };
  sh.debug = [](const std::string& text) { log::Debugln("[TrustTunnel] %s", text); };
  auto ctx = context::WithClock(context::Background(), env.clock);
  l->service_ = std::make_shared<tt::Service>(ctx, env.clock, cfg.users, std::move(sh));
  l->ex_ = env.workers->Next();

  if (udp) {
    auto built = stream::QuicServerTLS(env, {.certificate = cfg.certificate,
                                             .private_key = cfg.private_key,
                                             .client_auth_type = cfg.client_auth_type,
                                             .client_auth_cert = cfg.client_auth_cert,
                                             .ech_key = cfg.ech_key,
                                             .alpn = {"h3"}});
    if (!built) return Fail(built.error());
    auto tls = *built;
    tls->tickets = std::make_shared<tc::TicketKeeper>(env.clock);
    tls->early_data = true;
    quic::wire::TransportParameters tp;
    tp.max_idle_timeout_ms = 74'000;
    tp.initial_max_streams_bidi = uint64_t{1} << 60;  // the protocol's maximum
    tp.initial_max_streams_uni = 16;
    tp.initial_max_stream_data_bidi_local = 8 << 20;
    tp.initial_max_stream_data_bidi_remote = 8 << 20;
    tp.initial_max_stream_data_uni = 1 << 20;
    tp.initial_max_data = 32 << 20;
    const auto clock = env.clock;
    auto options = [tls, tp, clock] {
      quic::endpoint::ServerOptions q;
      q.tls = tls;
      q.params = tp;
      q.clock = clock;
      q.pmtu_discovery = true;
      return q;
    };
    const int cwnd = static_cast<int>(std::clamp<int64_t>(cfg.cwnd, 0, 1 << 20));
    std::weak_ptr<tt::Service> weak = l->service_;
    for (const auto& addr : stream::SplitListen(cfg.listen)) {
      auto ex = env.workers->Next();
      auto pc = stream::ListenReusedUDP(lc, ex, addr);
      if (!pc) {
        (void)l->Close();
        return Fail(pc.error());
      }
      l->sockets_.push_back(*pc);
      auto q = quic::endpoint::Listen(*pc, options);
      l->quic_.push_back(q);
      runtime::Spawn(ex, AcceptQUIC(q, weak, cfg.congestion_controller, cwnd, cfg.bbr_profile),
                     "trusttunnel h3 accept");
    }
  }
  if (!tcp) return l;

  const AuthServer acfg = stream::TLSAuthServer(cfg, true);
  std::weak_ptr<tt::Service> weak = l->service_;
  const auto clock = env.clock;
  auto opened = stream::OpenAll(
      env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions, "DEFAULT-TRUSTTUNNEL",
      [weak, clock](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                    const Additions&) -> net::Task<void> {
        auto s = weak.lock();
        if (!s) {
          (void)conn->Close();
          co_return;
        }
        co_await s->ServeConn(std::make_shared<HandshakeBound>(std::move(conn), clock));
      });
  if (!opened) {
    (void)l->Close();
    return Fail(opened.error());
  }
  l->listeners_ = std::move(*opened);
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const {
  auto all = stream::AddrsOf(listeners_);
  for (auto& a : stream::PacketAddrsOf(sockets_)) all.push_back(std::move(a));
  return all;
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  Status last = stream::CloseAll(listeners_);
  for (size_t i = 0; i < quic_.size(); ++i) {
    auto q = quic_[i];
    (void)stream::CloseOn(sockets_[i]->GetExecutor(), [q] { return q->Close(); });
  }
  if (service_) {
    // The graceful shutdown runs on a worker; the caller waits for it unless it is that worker
    // (then the shutdown goes on by itself).
    auto svc = service_;
    auto* io = ex_.target<boost::asio::io_context::executor_type>();
    const bool can_wait = io && !io->running_in_this_thread() && !io->context().stopped();
    if (can_wait) {
      auto done = std::make_shared<std::promise<Status>>();
      auto result = done->get_future();
      runtime::Spawn(ex_, [svc, done]() -> net::Task<void> {
        auto st = co_await svc->Shutdown();
        done->set_value(std::move(st));
      }, "trusttunnel shutdown");
      if (auto st = result.get(); !st) last = st;
    } else if (io && !io->context().stopped()) {
      runtime::Spawn(ex_, [svc]() -> net::Task<void> { (void)co_await svc->Shutdown(); },
                     "trusttunnel shutdown");
    }
  }
  for (const auto& pc : sockets_) {
    if (auto st = stream::CloseOn(pc->GetExecutor(), [pc] { return pc->Close(); }); !st) last = st;
  }
  return last;
}

}  // namespace orvane::listener::trusttunnel
