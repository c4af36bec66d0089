// Network xhttp of the vless outbound: the XHTTP client settings from xhttp-opts, the optional
// separate download connection, and the transport makers through which the XHTTP client opens
// its HTTP connections (raw dial through the outbound's dialer, TLS from a transport stack, and
// for HTTP/3 a QUIC dial through the same dialer).
#include "adapter/outbound/vless/vless.h"
#include "common/netip/hostport.h"
#include "transport/quic/dial/dial_quic.h"
#include "transport/xhttp/transport.h"

namespace orvane::adapter::outbound {

namespace xh = transport::xhttp;

const structure::Fields& XHTTPReuseSettings::StructureFields() {
  using R = XHTTPReuseSettings;
  static const structure::Fields f = {
      structure::Field<&R::max_concurrency>("MaxConcurrency", R"(proxy:"max-concurrency,omitempty")"),
      structure::Field<&R::max_connections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      structure::Field<&R::c_max_reuse_times>("CMaxReuseTimes",
                                              R"(proxy:"c-max-reuse-times,omitempty")"),
      structure::Field<&R::h_max_request_times>("HMaxRequestTimes",
                                                R"(proxy:"h-max-request-times,omitempty")"),
      structure::Field<&R::h_max_reusable_secs>("HMaxReusableSecs",
                                                R"(proxy:"h-max-reusable-secs,omitempty")"),
      structure::Field<&R::h_keep_alive_period>("HKeepAlivePeriod",
                                                R"(proxy:"h-keep-alive-period,omitempty")"),
  };
  return f;
}

const structure::Fields& XHTTPDownloadSettings::StructureFields() {
  using D = XHTTPDownloadSettings;
  static const structure::Fields f = {
      structure::Field<&D::path>("Path", R"(proxy:"path,omitempty")"),
      structure::Field<&D::host>("Host", R"(proxy:"host,omitempty")"),
      structure::Field<&D::headers>("Headers", R"(proxy:"headers,omitempty")"),
      structure::Field<&D::reuse_settings>("ReuseSettings", R"(proxy:"reuse-settings,omitempty")"),
      structure::Field<&D::server>("Server", R"(proxy:"server,omitempty")"),
      structure::Field<&D::port>("Port", R"(proxy:"port,omitempty")"),
      structure::Field<&D::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&D::servername>("ServerName", R"(proxy:"servername,omitempty")"),
  };
  return f;
}

const structure::Fields& XHTTPOptions::StructureFields() {
  using X = XHTTPOptions;
  static const structure::Fields f = {
      structure::Field<&X::path>("Path", R"(proxy:"path,omitempty")"),
      structure::Field<&X::host>("Host", R"(proxy:"host,omitempty")"),
      structure::Field<&X::mode>("Mode", R"(proxy:"mode,omitempty")"),
      structure::Field<&X::headers>("Headers", R"(proxy:"headers,omitempty")"),
      structure::Field<&X::no_grpc_header>("NoGRPCHeader", R"(proxy:"no-grpc-header,omitempty")"),
      structure::Field<&X::x_padding_bytes>("XPaddingBytes", R"(proxy:"x-padding-bytes,omitempty")"),
      structure::Field<&X::x_padding_obfs_mode>("XPaddingObfsMode",
                                                R"(proxy:"x-padding-obfs-mode,omitempty")"),
      structure::Field<&X::x_padding_key>("XPaddingKey", R"(proxy:"x-padding-key,omitempty")"),
      structure::Field<&X::x_padding_header>("XPaddingHeader",
                                             R"(proxy:"x-padding-header,omitempty")"),
      structure::Field<&X::x_padding_placement>("XPaddingPlacement",
                                                R"(proxy:"x-padding-placement,omitempty")"),
      structure::Field<&X::x_padding_method>("XPaddingMethod",
                                             R"(proxy:"x-padding-method,omitempty")"),
      structure::Field<&X::uplink_http_method>("UplinkHTTPMethod",
                                               R"(proxy:"uplink-http-method,omitempty")"),
      structure::Field<&X::session_placement>("SessionPlacement",
                                              R"(proxy:"session-placement,omitempty")"),
      structure::Field<&X::session_key>("SessionKey", R"(proxy:"session-key,omitempty")"),
      structure::Field<&X::session_table>("SessionTable", R"(proxy:"session-table,omitempty")"),
      structure::Field<&X::session_length>("SessionLength", R"(proxy:"session-length,omitempty")"),
      structure::Field<&X::seq_placement>("SeqPlacement", R"(proxy:"seq-placement,omitempty")"),
      structure::Field<&X::seq_key>("SeqKey", R"(proxy:"seq-key,omitempty")"),
      structure::Field<&X::uplink_data_placement>("UplinkDataPlacement",
                                                  R"(proxy:"uplink-data-placement,omitempty")"),
      structure::Field<&X::uplink_data_key>("UplinkDataKey", R"(proxy:"uplink-data-key,omitempty")"),
      structure::Field<&X::uplink_chunk_size>("UplinkChunkSize",
                                              R"(proxy:"uplink-chunk-size,omitempty")"),
      structure::Field<&X::sc_max_each_post_bytes>("ScMaxEachPostBytes",
                                                   R"(proxy:"sc-max-each-post-bytes,omitempty")"),
      structure::Field<&X::sc_min_posts_interval_ms>(
          "ScMinPostsIntervalMs", R"(proxy:"sc-min-posts-interval-ms,omitempty")"),
      structure::Field<&X::reuse_settings>("ReuseSettings", R"(proxy:"reuse-settings,omitempty")"),
      structure::Field<&X::download_settings>("DownloadSettings",
                                              R"(proxy:"download-settings,omitempty")"),
  };
  return f;
}

namespace {

// Where one side of XHTTP connects and how it dresses its connections.
struct XHTTPSide {
  std::string addr;                // "host:port"
  bool tls = false;
  std::string mode;                // the camouflage security mode, or empty
  std::vector<std::string> alpn;   // chooses the HTTP version
  stack::StackPtr tls_h2;          // TLS offering exactly "h2"
  stack::StackPtr tls_other;       // TLS offering the alpn key
  clock::Duration keep_alive{};
  // HTTP/3: the TLS 1.3 settings of the QUIC handshake (ALPN exactly "h3"), or why there are none.
  std::shared_ptr<const component::tls::client::Config> quic_tls;
  std::optional<Error> quic_tls_error;
};

// The outbound's dialer as the packet dialer of the QUIC dial step.
class DialerPackets final : public transport::quic::dial::PacketDialer {
 public:
  explicit DialerPackets(constant::DialerPtr d) : d_(std::move(d)) {}
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    co_return co_await d_->ListenPacket(ctx, network, address, raddr);
  }

 private:
  constant::DialerPtr d_;
};

// The QUIC connection of one HTTP/3 transport: the side's TLS with its ECH list, the transport's
// keep-alive and idle limits, 0-RTT allowed.
Task<Result<xh::H3Dialed>> DialH3(std::weak_ptr<Vless> weak, std::shared_ptr<const XHTTPSide> side,
                                  context::Context ctx, xh::QUICSettings qs) {
  auto self = weak.lock();
  if (!self) co_return Fail(Error::New("vless: outbound closed"));
  if (side->quic_tls_error) co_return Fail(*side->quic_tls_error);
  auto hp = netip::SplitHostPort(side->addr);
  if (!hp) co_return Fail(hp.error());
  auto tls = co_await WithECH(ctx, side->quic_tls, side->tls_other->ECH(), hp->host);
  if (!tls) co_return Fail(tls.error());
  transport::quic::endpoint::ClientOptions q;
  q.params.initial_max_stream_data_bidi_local = 8 << 20;
  q.params.initial_max_stream_data_bidi_remote = 8 << 20;
  q.params.initial_max_stream_data_uni = 1 << 20;
  q.params.initial_max_data = 16 << 20;
  q.params.initial_max_streams_bidi = qs.max_incoming_streams;
  q.params.initial_max_streams_uni = 16;  // the server's control and QPACK streams
  q.params.max_idle_timeout_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(qs.idle_timeout).count());
  q.keep_alive = qs.keep_alive;
  q.pmtu_discovery = true;
  q.clock = self->Env().Clock();
  auto d = co_await transport::quic::dial::DialQuic(
      ctx, side->addr, self->DialOptions(), std::make_shared<DialerPackets>(self->GetDialer()),
      *tls, std::move(q), {.Early = true, .ConnectionIDLength = 0});
  if (!d) co_return Fail(d.error());
  co_return xh::H3Dialed{d->conn, d->pc};
}

Task<Result<net::ConnPtr>> DialRaw(std::weak_ptr<Vless> weak, std::string addr,
                                   context::Context ctx) {
  auto self = weak.lock();
  if (!self) co_return Fail(Error::New("vless: outbound closed"));
  auto dest = netip::Destination::Parse(addr);
  if (!dest) co_return Fail(dest.error());
  co_return co_await self->GetDialer()->DialContext(ctx, "tcp", *dest);
}

Task<Result<net::ConnPtr>> WrapTLS(stack::StackPtr s, context::Context ctx, net::ConnPtr c) {
  co_return co_await s->Apply(ctx, std::move(c));
}

xh::TransportMaker Maker(std::weak_ptr<Vless> weak, std::shared_ptr<const XHTTPSide> side,
                         clock::ClockPtr clock) {
  return [weak, side, clock]() -> xh::RoundTripperPtr {
    if (side->alpn == std::vector<std::string>{"h3"}) {
      if (!side->tls) return xh::ErrorTransport(Error::New("xhttp HTTP/3 requires TLS"));
      if (!side->mode.empty()) {
        return xh::ErrorTransport(Errorf("xhttp HTTP/3 does not support %s", side->mode));
      }
    }
    xh::DialRawFunc dial = [weak, addr = side->addr](const context::Context& ctx) {
      return DialRaw(weak, addr, ctx);
    };
    xh::WrapTLSFunc wrap = [side](const context::Context& ctx, net::ConnPtr c, bool h2) {
      return WrapTLS(h2 ? side->tls_h2 : side->tls_other, ctx, std::move(c));
    };
    xh::DialQUICFunc quic = [weak, side](const context::Context& ctx, const xh::QUICSettings& qs) {
      return DialH3(weak, side, ctx, qs);
    };
    return xh::NewTransport(std::move(dial), std::move(wrap), side->alpn, side->keep_alive,
                            {.clock = clock, .dial_quic = std::move(quic)});
  };
}

std::string SecurityMode(const stack::Stack& s) {
  if (s.ShadowTLS()) return "ShadowTLS";
  if (s.Restls()) return "Restls";
  if (s.JLS()) return "JLS";
  if (s.Reality()) return "REALITY";
  return "";
}

// The two TLS stacks of a side: one offering exactly "h2", one offering the alpn key.
Status BuildTLSStacks(XHTTPSide& side, const stack::TransportOptions& opt,
                      const std::string& server_name, const std::string& subject,
                      const Environment& env) {
  stack::TransportOptions layers = opt;
  layers.net = {};
  for (int h2 = 0; h2 < 2; ++h2) {
    auto st = stack::Stack::Build(layers,
                                  {.subject = subject,
                                   .addr = side.addr,
                                   .tls = side.tls,
                                   .server_name = server_name,
                                   .alpn = h2 ? std::vector<std::string>{"h2"} : side.alpn},
                                  env);
    if (!st) return Fail(st.error());
    (h2 ? side.tls_h2 : side.tls_other) = std::move(*st);
  }
  return Ok();
}

// The QUIC handshake's TLS settings of a side that speaks HTTP/3 (the browser fingerprint plays no
// part there); a failure is kept and reported by every dial, as the other HTTP/3 checks are.
void BuildQuicTLS(XHTTPSide& side, const stack::TLSOptions& t, const std::string& server_name,
                  const Environment& env) {
  if (side.alpn != std::vector<std::string>{"h3"} || !side.tls || !side.mode.empty()) return;
  auto c = t.QuicClient(server_name, {"h3"}, env, "vless xhttp");
  if (!c) {
    side.quic_tls_error = c.error();
    return;
  }
  auto cfg = std::make_shared<component::tls::client::Config>();
  cfg->tls = *c;
  side.quic_tls = std::move(cfg);
}

std::shared_ptr<const xh::ReuseConfig> Reuse(const XHTTPReuseSettings& r) {
  auto c = std::make_shared<xh::ReuseConfig>();
  c->MaxConcurrency = r.max_concurrency;
  c->MaxConnections = r.max_connections;
  c->CMaxReuseTimes = r.c_max_reuse_times;
  c->HMaxRequestTimes = r.h_max_request_times;
  c->HMaxReusableSecs = r.h_max_reusable_secs;
  return c;
}

}  // namespace

Result<xh::ClientPtr> NewVlessXHTTPClient(const std::shared_ptr<Vless>& out,
                                          const std::string& mode) {
  const VlessOption& opt = out->Option();
  XHTTPOptions x;
  if (auto s = ProxyDecoder().Decode(opt.transport.net.xhttp_opts, &x); !s) return Fail(s.error());

  xh::Config cfg;
  cfg.Host = !x.host.empty() ? x.host : !opt.servername.empty() ? opt.servername : opt.server;
  clock::Duration keep_alive{};
  if (x.reuse_settings) {
    cfg.Reuse = Reuse(*x.reuse_settings);
    keep_alive = std::chrono::seconds(x.reuse_settings->h_keep_alive_period);
  }
  cfg.Path = x.path;
  cfg.Mode = x.mode;
  cfg.Headers = x.headers;
  cfg.NoGRPCHeader = x.no_grpc_header;
  cfg.XPaddingBytes = x.x_padding_bytes;
  cfg.XPaddingObfsMode = x.x_padding_obfs_mode;
  cfg.XPaddingKey = x.x_padding_key;
  cfg.XPaddingHeader = x.x_padding_header;
  cfg.XPaddingPlacement = x.x_padding_placement;
  cfg.XPaddingMethod = x.x_padding_method;
  cfg.UplinkHTTPMethod = x.uplink_http_method;
  cfg.SessionPlacement = x.session_placement;
  cfg.SessionKey = x.session_key;
  cfg.SessionTable = x.session_table;
  cfg.SessionLength = x.session_length;
  cfg.SeqPlacement = x.seq_placement;
  cfg.SeqKey = x.seq_key;
  cfg.UplinkDataPlacement = x.uplink_data_placement;
  cfg.UplinkDataKey = x.uplink_data_key;
  cfg.UplinkChunkSize = x.uplink_chunk_size;
  cfg.ScMaxEachPostBytes = x.sc_max_each_post_bytes;
  cfg.ScMinPostsIntervalMs = x.sc_min_posts_interval_ms;

  const Environment& env = out->Env();
  std::weak_ptr<Vless> weak = out;
  auto main = std::make_shared<XHTTPSide>();
  main->addr = out->Addr();
  main->tls = opt.tls;
  main->mode = mode;
  main->alpn = opt.transport.security.alpn;
  main->keep_alive = keep_alive;
  const std::string server_name = opt.servername.empty() ? opt.server : opt.servername;
  if (auto s = BuildTLSStacks(*main, opt.transport, server_name, "vless " + main->addr, env); !s) {
    return Fail(s.error());
  }
  BuildQuicTLS(*main, opt.transport.tls, server_name, env);

  xh::TransportMaker download;
  if (x.download_settings) {
    if (x.mode == "stream-one") {
      return Fail(Error::New("xhttp mode \"stream-one\" cannot be used with download-settings"));
    }
    XHTTPDownloadSettings d;
    if (auto s = ProxyDecoder().Decode(*x.download_settings, &d); !s) return Fail(s.error());
    // The TLS and camouflage keys of the record over a copy of the main ones.
    stack::TransportOptions dopt = opt.transport;
    if (auto s = ProxyDecoder().Decode(*x.download_settings, &dopt); !s) return Fail(s.error());
    auto side = std::make_shared<XHTTPSide>();
    const std::string dserver = d.server.value_or(opt.server);
    side->addr = ServerAddress(dserver, d.port.value_or(opt.port));
    side->tls = d.tls.value_or(opt.tls);
    side->alpn = dopt.security.alpn;
    side->keep_alive = keep_alive;
    const std::string dname = d.servername.value_or(opt.servername);
    auto built = BuildTLSStacks(*side, dopt, dname.empty() ? dserver : dname,
                                "vless download " + side->addr, env);
    if (!built) {
      const std::string text = built.error().Text();
      if (text.rfind("security modes are mutually exclusive: ", 0) == 0) {
        return Fail(Error::New("xhttp download-settings " + text));
      }
      return Fail(built.error());
    }
    side->mode = SecurityMode(*side->tls_other);
    if (!side->mode.empty() && !side->tls) {
      return Fail(Errorf("xhttp download-settings: %s requires TLS", side->mode));
    }
    BuildQuicTLS(*side, dopt.tls, dname.empty() ? dserver : dname, env);
    auto dcfg = std::make_shared<xh::Config>(cfg);
    dcfg->Host = d.host ? *d.host
                 : !x.host.empty() ? x.host
                 : !dname.empty()  ? dname
                                   : dserver;
    dcfg->Path = d.path.value_or(x.path);
    dcfg->Headers = d.headers.value_or(x.headers);
    if (d.reuse_settings) {
      dcfg->Reuse = Reuse(*d.reuse_settings);
      side->keep_alive = std::chrono::seconds(d.reuse_settings->h_keep_alive_period);
    }
    cfg.DownloadConfig = std::move(dcfg);
    download = Maker(weak, side, env.Clock());
  }
  return xh::Client::New(std::move(cfg), Maker(weak, main, env.Clock()), std::move(download),
                         out->TransportStack().Reality() != nullptr, env.Clock());
}

}  // namespace orvane::adapter::outbound
