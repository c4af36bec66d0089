#include "listener/sudoku/server.h"

#include "common/jsonw/jsonw.h"
#include "common/net/wrap/relay.h"
#include "common/strings/strings.h"
#include "constant/inbound_type.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "common/netip/socks_addr.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "transport/sudoku/tunnel.h"
#include "transport/sudoku/uot.h"

namespace orvane::listener::sudoku {

namespace inbound = adapter::inbound;
namespace sd = transport::sudoku;
using namespace std::chrono_literals;

namespace {

std::string Remote(const net::ConnPtr& c) {
  auto a = c ? c->RemoteAddr() : nullptr;
  return a ? a->String() : std::string("<nil>");
}

net::Task<void> RelayToFallback(std::shared_ptr<net::Conn> suspicious, net::ConnPtr raw,
                                net::ConnPtr fb, clock::ClockPtr clock) {
  if (auto* rec = dynamic_cast<sd::RecordedSource*>(suspicious.get())) {
    auto bytes = rec->GetBufferedAndRecorded();
    if (!bytes.empty()) {
      (void)fb->SetWriteDeadline(clock->Now() + 3s);
      auto n = co_await fb->Write(bytes);
      (void)fb->SetWriteDeadline({});
      if (!n) {
        (void)fb->Close();
        (void)raw->Close();
        co_return;
      }
    }
  }
  (void)co_await net::wrap::Relay(raw, fb, clock);
}

}  // namespace

std::string SudokuServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  w.Key("key").String(key);
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.Key(k).String(v);
  };
  text("aead-method", aead_method);
  if (padding_min) w.Key("padding-min").Int(*padding_min);
  if (padding_max) w.Key("padding-max").Int(*padding_max);
  text("table-type", table_type);
  if (handshake_timeout_second) w.Key("handshake-timeout").Int(*handshake_timeout_second);
  if (enable_pure_downlink) w.Key("enable-pure-downlink").Bool(*enable_pure_downlink);
  text("custom-table", custom_table);
  if (!custom_tables.empty()) {
    w.Key("custom-tables").BeginArray();
    for (const auto& t : custom_tables) w.String(t);
    w.EndArray();
  }
  if (disable_http_mask) w.Key("disable-http-mask").Bool(true);
  text("http-mask-mode", http_mask_mode);
  text("path-root", path_root);
  text("fallback", fallback);
  w.Key("mux-option");
  mux_option.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

Result<sd::ProtocolConfig> ProtocolConfigOf(const SudokuServer& cfg) {
  auto tt = sd::NormalizeTableType(cfg.table_type.empty() ? "prefer_entropy" : cfg.table_type);
  if (!tt) return Fail(tt.error());
  sd::ProtocolConfig c;
  c.key = cfg.key;
  c.aead_method = cfg.aead_method.empty() ? "chacha20-poly1305" : cfg.aead_method;
  if (cfg.padding_min && cfg.padding_max) {
    c.padding_min = *cfg.padding_min;
    c.padding_max = *cfg.padding_max;
  } else if (cfg.padding_min) {
    c.padding_min = *cfg.padding_min;
    c.padding_max = std::max<int64_t>(30, *cfg.padding_min);
  } else if (cfg.padding_max) {
    c.padding_max = *cfg.padding_max;
    c.padding_min = std::min<int64_t>(10, *cfg.padding_max);
  } else {
    c.padding_min = 10;
    c.padding_max = 30;
  }
  c.enable_pure_downlink = cfg.enable_pure_downlink.value_or(true);
  c.handshake_timeout_seconds = cfg.handshake_timeout_second.value_or(5);
  c.disable_http_mask = cfg.disable_http_mask;
  c.http_mask_mode = cfg.http_mask_mode;
  c.http_mask_path_root = std::string(strings::TrimSpace(cfg.path_root));
  auto tables = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(cfg.key), *tt,
                                                      cfg.custom_table, cfg.custom_tables);
  if (!tables) return Fail(tables.error());
  if (tables->size() == 1) {
    c.table = tables->front();
  } else {
    c.tables = std::move(*tables);
  }
  return c;
}

net::Task<void> HandleConn(net::ConnPtr raw, std::shared_ptr<const Shared> shared, Additions additions) {
  log::Debugln("[Sudoku] accepted %s", Remote(raw));
  const auto& clock = shared->env.clock;
  const sd::ProtocolConfig* conf = &shared->conf;
  sd::HTTPMaskTunnelServer::Wrapped wrapped;
  if (shared->tunnel_server && shared->tunnel_server->HasTunnel()) {
    wrapped = co_await shared->tunnel_server->WrapConn(raw);
    if (wrapped.err) {
      log::Debugln("[Sudoku] http tunnel from %s failed: %v", Remote(raw), wrapped.err);
      (void)raw->Close();
      co_return;
    }
    if (wrapped.done) co_return;
    raw = wrapped.conn;
    conf = &wrapped.cfg;
    // A request the HTTP mask rejected is no client of ours: it goes to the fallback as it is,
    // its bytes read so far first, without a handshake.
    auto rejected = std::dynamic_pointer_cast<sd::httpmask::PreBufferedConn>(raw);
    if (rejected && rejected->IsHTTPMaskRejected() && !shared->fallback.empty()) {
      log::Debugln("[Sudoku] http mask rejected %s: to the fallback", Remote(raw));
      auto fb = inner::HandleTcp(raw->GetExecutor(), shared->tunnel, shared->fallback, "", clock);
      if (!fb) {
        (void)raw->Close();
        co_return;
      }
      (void)co_await net::wrap::Relay(raw, *fb, clock);
      co_return;
    }
  }
  auto hs = co_await sd::ServerHandshake(raw, conf, shared->env);
  if (!hs.ok()) {
    if (hs.suspicious) {
      log::Warnln("[Sudoku] suspicious handshake from %s: %v", Remote(raw), hs.err);
      if (!shared->fallback.empty()) {
        auto fb = inner::HandleTcp(raw->GetExecutor(), shared->tunnel, shared->fallback, "", clock);
        if (fb) {
          co_await RelayToFallback(hs.suspicious, raw, *fb, clock);
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from %s: %v", Remote(raw), hs.err);
    }
    (void)raw->Close();
    co_return;
  }
  net::ConnPtr conn = hs.conn;
  const auto timeout = std::chrono::seconds(
      conf->handshake_timeout_seconds > 0 ? conf->handshake_timeout_seconds : 5);
  (void)raw->SetReadDeadline(clock->Now() + timeout);
  auto session = co_await sd::ReadServerSession(conn, hs.user_hash);
  (void)raw->SetReadDeadline({});
  if (!session) {
    log::Warnln("[Sudoku] read session failed from %s: %v", Remote(raw), session.error());
    (void)conn->Close();
    (void)raw->Close();
    co_return;
  }
  const auto handler = shared->handler;
  const auto source = raw->RemoteAddr();
  switch (session->type) {
    case sd::SessionType::kUoT: {
      auto pc = std::make_shared<sd::UoTPacketConn>(conn, true);
      bridge::ConnContext ctx{.additions = additions};
      bridge::ConnMetadata m{.protocol = "sudoku", .source = source, .destination = {}};
      auto st = co_await handler->NewPacketConnection(ctx, pc, m);
      if (!st) log::Debugln("[Sudoku][UoT] session closed: %v", st.error());
      (void)conn->Close();
      co_return;
    }
    case sd::SessionType::kMultiplex: {
      auto srv = sd::MultiplexServer::Accept(conn, clock);
      if (!srv) {
        (void)conn->Close();
        co_return;
      }
      for (;;) {
        auto s = co_await (*srv)->AcceptTCP();
        if (!s) break;
        auto target = netip::SocksAddr::Parse(s->target);
        if (target.Empty()) {
          (void)s->conn->Close();
          continue;
        }
        auto stream = s->conn;
        runtime::Spawn(
            raw->GetExecutor(),
            [handler, additions, source, target, stream]() -> net::Task<void> {
              bridge::ConnContext ctx{.additions = additions};
              bridge::ConnMetadata m{.protocol = "sudoku", .source = source, .destination = target};
              auto st = co_await handler->NewConnection(ctx, stream, m);
              if (!st) handler->NewError(st.error());
            },
            "sudoku-mux-stream");
      }
      (void)(*srv)->Close();
      co_return;
    }
    case sd::SessionType::kTCP: {
      auto target = netip::SocksAddr::Parse(session->target);
      if (target.Empty()) {
        log::Warnln("[Sudoku] invalid target from %s: %q", Remote(raw), session->target);
        (void)conn->Close();
        co_return;
      }
      bridge::ConnContext ctx{.additions = additions};
      bridge::ConnMetadata m{.protocol = "sudoku", .source = source, .destination = target};
      auto st = co_await handler->NewConnection(ctx, conn, m);
      if (!st) handler->NewError(st.error());
      co_return;
    }
  }
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const SudokuServer& cfg, constant::TunnelPtr tunnel,
                                                Additions additions) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SUDOKU"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kSudoku,
                                               .additions = additions,
                                               .mux_option = cfg.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  auto conf = ProtocolConfigOf(cfg);
  if (!conf) return Fail(conf.error());
  // The settings are checked here, not only by each handshake.
  if (auto st = conf->Validate(); !st) return Fail(st.error());
  auto shared = std::make_shared<Shared>();
  shared->conf = std::move(*conf);
  shared->fallback = std::string(strings::TrimSpace(cfg.fallback));
  shared->env = {env.clock,
                 env.sudoku_replay ? env.sudoku_replay : std::make_shared<sd::ReplayProtector>()};
  // The early handshake in the tunnel checks its hellos against the same protector as the plain
  // handshake, so a hello replayed from one path into the other is refused.
  shared->tunnel_server = std::make_shared<sd::HTTPMaskTunnelServer>(shared->conf, !shared->fallback.empty(),
                                                                     shared->env.replay, env.clock);
  shared->handler = *handler;
  shared->tunnel = tunnel;

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  AuthServer acfg;
  acfg.enable = true;
  acfg.listen = cfg.listen;
  std::shared_ptr<const Shared> sh = shared;
  auto opened = stream::OpenAll(env, lc, acfg, stream::SplitListen(cfg.listen), tunnel, additions,
                                "DEFAULT-SUDOKU",
                                [sh](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                                     const Additions& adds) { return HandleConn(std::move(conn), sh, adds); });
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

}  // namespace orvane::listener::sudoku
