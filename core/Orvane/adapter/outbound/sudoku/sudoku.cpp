#include "adapter/outbound/sudoku/sudoku.h"

#include <cctype>

#include "common/net/packet/packet.h"
#include "common/strings/strings.h"
#include "constant/adapter_type.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/tunnel.h"
#include "transport/sudoku/uot.h"

namespace orvane::adapter::outbound {

namespace sd = transport::sudoku;

namespace {

bool HTTPTunnelModeEnabled(std::string_view mode) {
  std::string m = std::string(strings::TrimSpace(mode));
  m = strings::ToLower(m);
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

}  // namespace

const structure::Fields& SudokuHTTPMaskOption::StructureFields() {
  using T = SudokuHTTPMaskOption;
  static const structure::Fields f = {
      structure::Field<&T::disable>("Disable", R"(proxy:"disable,omitempty")"),
      structure::Field<&T::mode>("Mode", R"(proxy:"mode,omitempty")"),
      structure::Field<&T::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&T::host>("Host", R"(proxy:"host,omitempty")"),
      structure::Field<&T::path_root>("PathRoot", R"(proxy:"path-root,omitempty")"),
      structure::Field<&T::multiplex>("Multiplex", R"(proxy:"multiplex,omitempty")"),
  };
  return f;
}

const structure::Fields& SudokuOption::StructureFields() {
  using T = SudokuOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::key>("Key", R"(proxy:"key")"),
      structure::Field<&T::aead_method>("AEADMethod", R"(proxy:"aead-method,omitempty")"),
      structure::Field<&T::padding_min>("PaddingMin", R"(proxy:"padding-min,omitempty")"),
      structure::Field<&T::padding_max>("PaddingMax", R"(proxy:"padding-max,omitempty")"),
      structure::Field<&T::table_type>("TableType", R"(proxy:"table-type,omitempty")"),
      structure::Field<&T::enable_pure_downlink>("EnablePureDownlink",
                                                 R"(proxy:"enable-pure-downlink,omitempty")"),
      structure::Field<&T::http_mask>("HTTPMask", R"(proxy:"http-mask,omitempty")"),
      structure::Field<&T::http_mask_mode>("HTTPMaskMode", R"(proxy:"http-mask-mode,omitempty")"),
      structure::Field<&T::http_mask_tls>("HTTPMaskTLS", R"(proxy:"http-mask-tls,omitempty")"),
      structure::Field<&T::http_mask_host>("HTTPMaskHost", R"(proxy:"http-mask-host,omitempty")"),
      structure::Field<&T::path_root>("PathRoot", R"(proxy:"path-root,omitempty")"),
      structure::Field<&T::multiplex>("Multiplex", R"(proxy:"multiplex,omitempty")"),
      structure::Field<&T::http_mask_multiplex>("HTTPMaskMultiplex",
                                                R"(proxy:"http-mask-multiplex,omitempty")"),
      structure::Field<&T::httpmask>("HTTPMaskOptions", R"(proxy:"httpmask,omitempty")"),
      structure::Field<&T::custom_table>("CustomTable", R"(proxy:"custom-table,omitempty")"),
      structure::Field<&T::custom_tables>("CustomTables", R"(proxy:"custom-tables,omitempty")"),
  };
  return f;
}

Result<sd::ProtocolConfig> SudokuConfigFromOption(const SudokuOption& o) {
  if (o.server.empty()) return Fail(Error::New("server is required"));
  if (o.port <= 0 || o.port > 65535) return Fail(Errorf("invalid port: %d", o.port));
  if (o.key.empty()) return Fail(Error::New("key is required"));
  sd::ProtocolConfig c;
  c.server_address = ServerAddress(o.server, o.port);
  c.key = o.key;
  c.aead_method = "chacha20-poly1305";
  c.padding_min = 10;
  c.padding_max = 30;
  c.enable_pure_downlink = true;
  c.handshake_timeout_seconds = 5;
  c.http_mask_mode = "legacy";
  c.multiplex = "off";
  auto tt = sd::NormalizeTableType(o.table_type.empty() ? "prefer_entropy" : o.table_type);
  if (!tt) return Fail(tt.error());
  if (o.padding_min) c.padding_min = *o.padding_min;
  if (o.padding_max) c.padding_max = *o.padding_max;
  if (o.padding_max && !o.padding_min && c.padding_max < c.padding_min) c.padding_min = c.padding_max;
  if (o.padding_min && !o.padding_max && c.padding_min > c.padding_max) c.padding_max = c.padding_min;
  if (o.enable_pure_downlink) c.enable_pure_downlink = *o.enable_pure_downlink;
  if (o.http_mask) c.disable_http_mask = !*o.http_mask;
  if (!o.http_mask_mode.empty()) c.http_mask_mode = o.http_mask_mode;
  c.http_mask_tls_enabled = o.http_mask_tls;
  c.http_mask_host = o.http_mask_host;
  c.http_mask_path_root = std::string(strings::TrimSpace(o.path_root));
  if (!strings::TrimSpace(o.http_mask_multiplex).empty()) {
    c.multiplex = std::string(strings::TrimSpace(o.http_mask_multiplex));
  } else if (!strings::TrimSpace(o.multiplex).empty()) {
    c.multiplex = std::string(strings::TrimSpace(o.multiplex));
  }
  if (o.httpmask) {
    const auto& h = *o.httpmask;
    c.disable_http_mask = h.disable;
    c.http_mask_tls_enabled = h.tls;
    c.http_mask_host = h.host;
    if (!h.mode.empty()) c.http_mask_mode = h.mode;
    if (!strings::TrimSpace(h.path_root).empty())
      c.http_mask_path_root = std::string(strings::TrimSpace(h.path_root));
    if (!strings::TrimSpace(h.multiplex).empty())
      c.multiplex = std::string(strings::TrimSpace(h.multiplex));
  }
  auto tables = sd::NewTablesWithCustomPatterns(sd::ClientAEADSeed(c.key), *tt, o.custom_table,
                                                o.custom_tables);
  if (!tables) return Fail(Errorf("build table(s) failed: %w", tables.error()));
  if (tables->size() == 1) {
    c.table = tables->front();
  } else {
    c.tables = std::move(*tables);
  }
  if (!o.aead_method.empty()) c.aead_method = o.aead_method;
  if (auto st = c.Validate(); !st) return Fail(st.error());
  return c;
}

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "sudoku outbound");
  auto conf = SudokuConfigFromOption(opt);
  if (!conf) return Fail(conf.error());
  // The HTTP mask's TLS tunnels check the server against the engine's pool.
  if (conf->http_mask_tls_enabled && !env->trust) return Fail(ErrNoTrustPool("sudoku http mask"));
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, conf->server_address,
                                       constant::AdapterType::kSudoku, true);
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<Sudoku>(basic, std::move(base), std::move(env), std::move(opt),
                                          *conf);
  if (conf->MultiplexMode() == "on") {
    std::weak_ptr<Sudoku> weak = out;
    sd::MultiplexBaseDialer base_dial = [weak](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(net::ErrClosed());
      co_return co_await self->DialAndHandshake(ctx);
    };
    auto d = sd::MultiplexDialer::New(std::move(base_dial), out->Env().Clock());
    if (!d) return Fail(d.error());
    out->SetMuxDialer(std::move(*d));
  }
  return out;
}

Result<sd::ProtocolConfig> Sudoku::BuildConfig(const constant::Metadata& m) const {
  if (m.dst_port == 0 || !m.Valid()) return Fail(Error::New("invalid metadata for sudoku outbound"));
  sd::ProtocolConfig c = conf_;
  c.target_address = m.RemoteAddress();
  if (auto st = c.ValidateClient(); !st) return Fail(st.error());
  return c;
}

// The tunnel is the mask: the handshake over it runs without the legacy header.
Task<Result<net::ConnPtr>> Sudoku::DialMaskTunnel(const context::Context& ctx) {
  auto self = Self();
  const sd::HandshakeEnv henv{Env().Clock(), nullptr};
  auto hconf = std::make_shared<sd::ProtocolConfig>(conf_);
  hconf->disable_http_mask = true;
  sd::TunnelUpgradeFunc upgrade = [hconf, henv](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
    co_return co_await sd::ClientHandshake(std::move(c), hconf.get(), henv);
  };
  const constant::DialerPtr dialer = GetDialer();
  transport::sudoku::httpmask::DialFunc dial = [dialer](const context::Context& dctx, std::string network,
                                                       std::string address) -> Task<Result<net::ConnPtr>> {
    auto dest = netip::Destination::Parse(address);
    if (!dest) co_return Fail(dest.error());
    co_return co_await dialer->DialContext(dctx, network, *dest);
  };
  // Without a shared client the dial goes on with a tunnel of its own.
  std::shared_ptr<transport::sudoku::httpmask::TunnelClient> shared;
  if (conf_.MultiplexMode() == "auto" &&
      transport::sudoku::httpmask::NormalizeTunnelMode(conf_.http_mask_mode) != "ws") {
    net::Executor ex = co_await boost::asio::this_coro::executor;
    auto client = GetOrCreateHTTPMaskClient(ex, dial);
    if (client) shared = *client;
  }
  if (shared) {
    auto c = co_await DialSharedTunnel(ctx, shared, upgrade, dial);
    co_return c;
  }
  auto c = co_await sd::DialHTTPMaskTunnel(ctx, conf_.server_address, &conf_, std::move(dial),
                                           std::move(upgrade), Env().Clock(), Env().trust->Pool());
  if (!c) co_return Fail(ConnectError(conf_.server_address, c.error()));
  co_return *c;
}

Task<Result<net::ConnPtr>> Sudoku::DialAndHandshake(const context::Context& ctx) {
  auto self = Self();
  const sd::HandshakeEnv henv{Env().Clock(), nullptr};
  if (!conf_.disable_http_mask && HTTPTunnelModeEnabled(conf_.http_mask_mode)) {
    auto c = co_await DialMaskTunnel(ctx);
    co_return c;
  }
  auto c = co_await DialServer(*this, ctx);
  if (!c) co_return Fail(c.error());
  net::ConnPtr raw = *c;
  net::ConnPtr secured;
  const sd::ProtocolConfig conf = conf_;
  std::function<Task<Status>()> step = [&]() -> Task<Status> {
    auto r = co_await sd::ClientHandshake(raw, &conf, henv);
    if (!r) co_return Fail(r.error());
    secured = *r;
    co_return Ok();
  };
  auto st = co_await GuardHandshake(ctx, raw, step);
  if (!st) {
    (void)raw->Close();
    co_return Fail(st.error());
  }
  co_return secured;
}

Task<Result<constant::ConnPtr>> Sudoku::DialContext(const context::Context& ctx,
                                                    const constant::Metadata& m) {
  auto self = Self();
  auto conf = BuildConfig(m);
  if (!conf) co_return Fail(conf.error());
  if (conf->MultiplexMode() == "on") {
    if (!mux_) co_return Fail(Error::New("multiplex dialer is unavailable"));
    auto s = co_await mux_->Dial(ctx, conf->target_address);
    if (!s) co_return Fail(s.error());
    co_return NewConn(std::move(*s), *this);
  }
  auto c = co_await DialAndHandshake(ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto addr = sd::EncodeAddress(conf->target_address);
  if (!addr) co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  if (auto st = co_await sd::WriteKIPMessage(c->get(), sd::kKIPTypeOpenTCP, *addr); !st) {
    co_return Fail(Errorf("send target address failed: %w", st.error()));
  }
  guard.Release();
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  auto self = Self();
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto conf = BuildConfig(meta);
  if (!conf) co_return Fail(conf.error());
  auto c = co_await DialAndHandshake(ctx);
  if (!c) co_return Fail(c.error());
  if (auto st = co_await sd::WriteKIPMessage(c->get(), sd::kKIPTypeStartUoT, {}); !st) {
    (void)(*c)->Close();
    co_return Fail(Errorf("start uot failed: %w", st.error()));
  }
  auto pc = std::make_shared<sd::UoTPacketConn>(std::move(*c));
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), self);
}

Task<Result<net::ConnPtr>> Sudoku::DialSharedTunnel(const context::Context& ctx,
                                                    std::shared_ptr<transport::sudoku::httpmask::TunnelClient> client,
                                                    sd::TunnelUpgradeFunc upgrade,
                                                    transport::sudoku::httpmask::DialFunc dial) {
  auto self = Self();
  transport::sudoku::httpmask::TunnelDialOptions o;
  o.mode = conf_.http_mask_mode;
  o.tls_enabled = conf_.http_mask_tls_enabled;
  o.host_override = conf_.http_mask_host;
  o.path_root = conf_.http_mask_path_root;
  o.auth_key = sd::ClientAEADSeed(conf_.key);
  o.upgrade = std::move(upgrade);
  o.multiplex = conf_.MultiplexMode();
  o.dial_context = std::move(dial);
  o.clock = Env().Clock();
  o.roots = Env().trust->Pool();
  auto c = co_await client->DialTunnel(ctx, std::move(o));
  if (!c) {
    // The next dial starts over with a new client.
    ResetHTTPMaskClient();
    co_return Fail(ConnectError(conf_.server_address, c.error()));
  }
  co_return *c;
}

Result<std::shared_ptr<transport::sudoku::httpmask::TunnelClient>> Sudoku::GetOrCreateHTTPMaskClient(
    const net::Executor& ex, transport::sudoku::httpmask::DialFunc dial) {
  namespace hm = transport::sudoku::httpmask;
  const std::string key = conf_.server_address + "|" +
                          (conf_.http_mask_tls_enabled ? "true" : "false") + "|" +
                          std::string(strings::TrimSpace(conf_.http_mask_host));
  {
    std::lock_guard lk(http_mask_mu_);
    if (http_mask_client_ && http_mask_key_ == key) return http_mask_client_;
  }
  auto made = hm::TunnelClient::New(ex, conf_.server_address, conf_.http_mask_tls_enabled, conf_.http_mask_host,
                                    std::move(dial), 32, Env().Clock(),
                                    Env().trust->Pool());
  if (!made) return Fail(made.error());
  std::shared_ptr<hm::TunnelClient> old;
  {
    std::lock_guard lk(http_mask_mu_);
    if (http_mask_client_ && http_mask_key_ == key) {
      // Another dial stored one meanwhile: that one is used, this one never served.
      (*made)->CloseIdleConnections();
      return http_mask_client_;
    }
    old = std::exchange(http_mask_client_, *made);
    http_mask_key_ = key;
  }
  if (old) old->CloseIdleConnections();
  return *made;
}

void Sudoku::ResetHTTPMaskClient() {
  std::shared_ptr<transport::sudoku::httpmask::TunnelClient> old;
  {
    std::lock_guard lk(http_mask_mu_);
    old = std::exchange(http_mask_client_, nullptr);
    http_mask_key_.clear();
  }
  if (old) old->CloseIdleConnections();
}

Status Sudoku::Close() {
  if (mux_) (void)mux_->Close();
  ResetHTTPMaskClient();
  return Ok();
}

void RegisterSudoku(Registry& r) { r.Register("sudoku", Kind<SudokuOption>(NewSudoku)); }

}  // namespace orvane::adapter::outbound
