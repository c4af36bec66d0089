#include "transport/sudoku/tunnel.h"

#include <cctype>

#include "common/strings/strings.h"

namespace orvane::transport::sudoku {

namespace {

EarlyCodecConfig CodecOf(const ProtocolConfig& c, std::string seed) {
  return EarlyCodecConfig{std::move(seed), c.aead_method, c.enable_pure_downlink, c.padding_min, c.padding_max};
}

}  // namespace

bool IsHTTPTunnelMode(std::string_view mode) {
  const std::string m = strings::ToLower(strings::TrimSpace(mode));
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(const context::Context& ctx, std::string server_address,
                                              const ProtocolConfig* cfg, httpmask::DialFunc dial,
                                              TunnelUpgradeFunc upgrade, clock::ClockPtr clock,
                                              component::ca::CertPoolPtr roots) {
  if (!cfg) co_return Fail(Error::New("config is required"));
  if (cfg->disable_http_mask) co_return Fail(Error::New("http mask is disabled"));
  if (!IsHTTPTunnelMode(cfg->http_mask_mode)) {
    co_return Fail(Errorf("http-mask-mode=%q does not use http tunnel", cfg->http_mask_mode));
  }
  httpmask::TunnelDialOptions o;
  if (upgrade) {
    auto pick = PickClientTable(*cfg);
    if (!pick) co_return Fail(pick.error());
    EarlyCodecConfig codec = CodecOf(*cfg, ClientAEADSeed(cfg->key));
    const auto user = KIPUserHashFromKey(cfg->key);
    auto early = co_await NewHTTPMaskClientEarlyHandshake(std::move(codec), pick->table, pick->hint, pick->send_hint,
                                                          user, kKIPFeatureMask, clock);
    if (!early) co_return Fail(early.error());
    o.early_handshake = std::move(*early);
  }
  o.mode = cfg->http_mask_mode;
  o.tls_enabled = cfg->http_mask_tls_enabled;
  o.host_override = cfg->http_mask_host;
  o.path_root = cfg->http_mask_path_root;
  o.auth_key = ClientAEADSeed(cfg->key);
  o.upgrade = std::move(upgrade);
  o.multiplex = cfg->MultiplexMode();
  o.dial_context = std::move(dial);
  o.clock = std::move(clock);
  o.roots = std::move(roots);
  co_return co_await httpmask::DialTunnel(ctx, std::move(server_address), std::move(o));
}

HTTPMaskTunnelServer::HTTPMaskTunnelServer(const ProtocolConfig& cfg, bool pass_through_on_reject,
                                           ReplayProtectorPtr replay, clock::ClockPtr clock)
    : cfg_(cfg) {
  if (cfg.disable_http_mask || !IsHTTPTunnelMode(cfg.http_mask_mode)) return;
  const std::string seed = ServerAEADSeed(cfg.key);
  ReplayAllowFunc allow;
  if (replay) {
    allow = [replay](const std::string& user, const std::array<uint8_t, 16>& nonce, clock::WallTime now) {
      return replay->Allow(user, nonce, now);
    };
  }
  httpmask::TunnelServerOptions o;
  o.mode = strings::ToLower(strings::TrimSpace(cfg.http_mask_mode));
  o.path_root = cfg.http_mask_path_root;
  o.auth_key = seed;
  o.pass_through_on_reject = pass_through_on_reject;
  o.early_handshake = NewHTTPMaskServerEarlyHandshake(CodecOf(cfg, seed), cfg.CandidateTables(), allow, clock);
  o.clock = std::move(clock);
  ts_ = httpmask::TunnelServer::New(std::move(o));
}

Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(net::ConnPtr c) const {
  if (!c) co_return Wrapped{nullptr, {}, true, Error::New("nil conn")};
  if (!ts_) co_return Wrapped{std::move(c), cfg_, false, {}};
  auto r = co_await ts_->HandleConn(std::move(c));
  if (r.err) co_return Wrapped{nullptr, {}, true, r.err};
  switch (r.result) {
    case httpmask::HandleResult::kPassThrough:
      co_return Wrapped{std::move(r.conn), cfg_, false, {}};
    case httpmask::HandleResult::kStartTunnel: {
      ProtocolConfig t = cfg_;
      t.disable_http_mask = true;
      if (t.handshake_timeout_seconds < 15) t.handshake_timeout_seconds = 15;
      co_return Wrapped{std::move(r.conn), std::move(t), false, {}};
    }
    default:
      co_return Wrapped{nullptr, {}, true, {}};
  }
}

}  // namespace orvane::transport::sudoku
