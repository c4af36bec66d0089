#include "adapter/outbound/stack/plugin.h"

#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/gost_plugin.h"
#include "adapter/outbound/stack/options.h"
#include "adapter/outbound/stack/stack.h"
#include "adapter/outbound/stack/tlsopts.h"
#include "transport/jls/jls.h"
#include "transport/restls/client.h"
#include "transport/shadowtls/client.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/v2ray-plugin/obfs.h"

namespace orvane::adapter::outbound::stack {

namespace {

struct SimpleObfsOption {
  std::string mode;
  std::string host;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&SimpleObfsOption::mode>("Mode", R"(obfs:"mode,omitempty")"),
        structure::Field<&SimpleObfsOption::host>("Host", R"(obfs:"host,omitempty")"),
    };
    return f;
  }
};

// The websocket plugins; the gost record ignores the two upgrade keys.
struct WebsocketObfsOption {
  std::string mode;
  std::string host;
  std::string path;
  bool tls = false;
  ECHOptions ech_opts;
  TLSOptions tls_opts;  // the plain TLS keys, as every protocol reads them
  std::map<std::string, std::string> headers;
  bool mux = true;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
  static const structure::Fields& StructureFields() {
    using W = WebsocketObfsOption;
    static const structure::Fields f = {
        structure::Field<&W::mode>("Mode", R"(obfs:"mode")"),
        structure::Field<&W::host>("Host", R"(obfs:"host,omitempty")"),
        structure::Field<&W::path>("Path", R"(obfs:"path,omitempty")"),
        structure::Field<&W::tls>("TLS", R"(obfs:"tls,omitempty")"),
        structure::Field<&W::ech_opts>("ECHOpts", R"(obfs:"ech-opts,omitempty")"),
        structure::Embed<&W::tls_opts>("TLSOptions"),
        structure::Field<&W::headers>("Headers", R"(obfs:"headers,omitempty")"),
        structure::Field<&W::mux>("Mux", R"(obfs:"mux,omitempty")"),
        structure::Field<&W::v2ray_http_upgrade>("V2rayHttpUpgrade",
                                                 R"(obfs:"v2ray-http-upgrade,omitempty")"),
        structure::Field<&W::v2ray_http_upgrade_fast_open>(
            "V2rayHttpUpgradeFastOpen", R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"),
    };
    return f;
  }
};

struct ShadowTLSPluginOption {
  std::string password;
  std::string host;
  TLSOptions tls_opts;  // the plain TLS keys, as every protocol reads them
  int64_t version = 2;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  static const structure::Fields& StructureFields() {
    using S = ShadowTLSPluginOption;
    static const structure::Fields f = {
        structure::Field<&S::password>("Password", R"(obfs:"password,omitempty")"),
        structure::Field<&S::host>("Host", R"(obfs:"host")"),
        structure::Embed<&S::tls_opts>("TLSOptions"),
        structure::Field<&S::version>("Version", R"(obfs:"version,omitempty")"),
        structure::Field<&S::alpn>("ALPN", R"(obfs:"alpn,omitempty")"),
    };
    return f;
  }
};

struct RestlsPluginOption {
  std::string password;
  std::string host;
  std::string version_hint;
  std::string restls_script;
  std::string fingerprint;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  bool force_tls12 = false;
  static const structure::Fields& StructureFields() {
    using R = RestlsPluginOption;
    static const structure::Fields f = {
        structure::Field<&R::password>("Password", R"(obfs:"password")"),
        structure::Field<&R::host>("Host", R"(obfs:"host")"),
        structure::Field<&R::version_hint>("VersionHint", R"(obfs:"version-hint")"),
        structure::Field<&R::restls_script>("RestlsScript", R"(obfs:"restls-script,omitempty")"),
        structure::Field<&R::fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
        structure::Field<&R::skip_cert_verify>("SkipCertVerify",
                                               R"(obfs:"skip-cert-verify,omitempty")"),
        structure::Field<&R::name_cert_verify>("NameCertVerify",
                                               R"(obfs:"name-cert-verify,omitempty")"),
        structure::Field<&R::force_tls12>("ForceTLS12", R"(obfs:"force-tls12,omitempty")"),
    };
    return f;
  }
};

struct JLSPluginOption {
  std::string host;
  std::string username;
  std::string password;
  std::vector<std::string> alpn;
  static const structure::Fields& StructureFields() {
    using J = JLSPluginOption;
    static const structure::Fields f = {
        structure::Field<&J::host>("Host", R"(obfs:"host")"),
        structure::Field<&J::username>("Username", R"(obfs:"username")"),
        structure::Field<&J::password>("Password", R"(obfs:"password")"),
        structure::Field<&J::alpn>("ALPN", R"(obfs:"alpn,omitempty")"),
    };
    return f;
  }
};

struct KcpTunPluginOption {
  std::string key, crypt, mode;
  int64_t conn = 0, autoexpire = 0, scavengettl = 0, mtu = 0, ratelimit = 0, sndwnd = 0, rcvwnd = 0,
          datashard = 0, parityshard = 0, dscp = 0, nodelay = 0, interval = 0, resend = 0, nc = 0,
          sockbuf = 0, smuxver = 0, smuxbuf = 0, framesize = 0, streambuf = 0, keepalive = 0;
  bool nocomp = false, acknodelay = false;
  static const structure::Fields& StructureFields() {
    using K = KcpTunPluginOption;
    static const structure::Fields f = {
        structure::Field<&K::key>("Key", R"(obfs:"key,omitempty")"),
        structure::Field<&K::crypt>("Crypt", R"(obfs:"crypt,omitempty")"),
        structure::Field<&K::mode>("Mode", R"(obfs:"mode,omitempty")"),
        structure::Field<&K::conn>("Conn", R"(obfs:"conn,omitempty")"),
        structure::Field<&K::autoexpire>("AutoExpire", R"(obfs:"autoexpire,omitempty")"),
        structure::Field<&K::scavengettl>("ScavengeTTL", R"(obfs:"scavengettl,omitempty")"),
        structure::Field<&K::mtu>("MTU", R"(obfs:"mtu,omitempty")"),
        structure::Field<&K::ratelimit>("RateLimit", R"(obfs:"ratelimit,omitempty")"),
        structure::Field<&K::sndwnd>("SndWnd", R"(obfs:"sndwnd,omitempty")"),
        structure::Field<&K::rcvwnd>("RcvWnd", R"(obfs:"rcvwnd,omitempty")"),
        structure::Field<&K::datashard>("DataShard", R"(obfs:"datashard,omitempty")"),
        structure::Field<&K::parityshard>("ParityShard", R"(obfs:"parityshard,omitempty")"),
        structure::Field<&K::dscp>("DSCP", R"(obfs:"dscp,omitempty")"),
        structure::Field<&K::nocomp>("NoComp", R"(obfs:"nocomp,omitempty")"),
        structure::Field<&K::acknodelay>("AckNodelay", R"(obfs:"acknodelay,omitempty")"),
        structure::Field<&K::nodelay>("NoDelay", R"(obfs:"nodelay,omitempty")"),
        structure::Field<&K::interval>("Interval", R"(obfs:"interval,omitempty")"),
        structure::Field<&K::resend>("Resend", R"(obfs:"resend,omitempty")"),
        structure::Field<&K::nc>("NoCongestion", R"(obfs:"nc,omitempty")"),
        structure::Field<&K::sockbuf>("SockBuf", R"(obfs:"sockbuf,omitempty")"),
        structure::Field<&K::smuxver>("SmuxVer", R"(obfs:"smuxver,omitempty")"),
        structure::Field<&K::smuxbuf>("SmuxBuf", R"(obfs:"smuxbuf,omitempty")"),
        structure::Field<&K::framesize>("FrameSize", R"(obfs:"framesize,omitempty")"),
        structure::Field<&K::streambuf>("StreamBuf", R"(obfs:"streambuf,omitempty")"),
        structure::Field<&K::keepalive>("KeepAlive", R"(obfs:"keepalive,omitempty")"),
    };
    return f;
  }
};

const structure::Decoder& ObfsDecoder() {
  static const structure::Decoder d = structure::NewTagDecoder("obfs");
  return d;
}

Error DecodeError(const PluginSettings& s, std::string_view what, const Error& e) {
  return Errorf("%s initialize %s error: %w", s.subject, what, e);
}

// Reads opts into a fresh T (defaults first); what names the plugin in the error.
template <class T>
Result<T> Decode(const boost::json::object& opts, const PluginSettings& s, std::string_view what,
                 T o = {}) {
  if (auto st = ObfsDecoder().Decode(opts, &o); !st) return Fail(DecodeError(s, what, st.error()));
  return o;
}

// A plugin that is read and checked but whose transport this build does not have.
Plugin Unbuilt(std::string word, std::string mode, const PluginSettings& s) {
  Plugin p;
  p.not_built = NotBuilt(s.subject + " plugin " + word, "its transport");
  p.word = std::move(word);
  p.mode = std::move(mode);
  return p;
}

// obfs: an HTTP request or a TLS hello around the first bytes; nothing is sent before the first
// write.
Result<Plugin> SimpleObfs(const boost::json::object& opts, const PluginSettings& s) {
  SimpleObfsOption def;
  def.host = std::string(kDefaultObfsHost);
  auto o = Decode(opts, s, "obfs", def);
  if (!o) return Fail(o.error());
  if (o->mode != "tls" && o->mode != "http") {
    return Fail(Errorf("%s obfs mode error: %s", s.subject, o->mode));
  }
  Plugin p;
  p.word = "obfs";
  p.mode = o->mode;
  p.host = o->host;
  if (o->mode == "tls") {
    auto clock = clock::Require(s.clock, "obfs plugin");
    p.layer = [host = o->host, clock](const context::Context&,
                                      net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
      co_return net::ConnPtr(std::make_shared<transport::simpleobfs::TLSObfs>(c, host, clock));
    };
  } else {
    p.layer = [host = o->host, port = std::to_string(s.port)](
                  const context::Context&, net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
      co_return net::ConnPtr(std::make_shared<transport::simpleobfs::HTTPObfs>(c, host, port));
    };
  }
  return p;
}

// v2ray-plugin and gost-plugin: the carrier upgraded to a websocket (the gost form is read only).
Result<Plugin> WebsocketPlugin(const std::string& word, const boost::json::object& opts,
                               const PluginSettings& s) {
  WebsocketObfsOption def;
  def.host = std::string(kDefaultObfsHost);
  auto o = Decode(opts, s, word, def);
  if (!o) return Fail(o.error());
  if (o->mode != "websocket") return Fail(Errorf("%s obfs mode error: %s", s.subject, o->mode));
  std::shared_ptr<const ECHConfig> ech;
  if (o->tls) {
    auto e = o->ech_opts.Parse(nullptr);
    if (!e) return Fail(DecodeError(s, word, e.error()));
    ech = std::move(*e);
  }
  if (word != "v2ray-plugin") return Unbuilt(word, "websocket", s);
  if (o->tls && !s.trust) return Fail(ErrNoTrustPool(word));
  Plugin p;
  p.word = word;
  p.mode = "websocket";
  p.tls = o->tls;
  transport::v2rayplugin::Option ws{
      .host = o->host,
      .port = std::to_string(s.port),
      .path = o->path,
      .headers = o->headers,
      .tls = o->tls,
      .skip_cert_verify = o->tls_opts.skip_cert_verify,
      .name_cert_verify = o->tls_opts.name_cert_verify,
      .fingerprint = o->tls_opts.fingerprint,
      .certificate = o->tls_opts.certificate,
      .private_key = o->tls_opts.private_key,
      .mux = o->mux,
      .v2ray_http_upgrade = o->v2ray_http_upgrade,
      .v2ray_http_upgrade_fast_open = o->v2ray_http_upgrade_fast_open};
  ws.clock = s.clock;
  ws.trust = s.trust;
  if (o->tls) {
    // The TLS settings are made once, here; every connection shares them.
    auto t = transport::v2rayplugin::TLSConfig(ws);
    if (!t) return Fail(DecodeError(s, word, t.error()));
    ws.tls_config = std::move(*t);
    if (ech) {
      // The encrypted client hello rides on the engine's own client, below the upgrade.
      ws.tls_layer = [cfg = ws.tls_config, ech](const context::Context& ctx,
                                               net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
        return ClientTLS(ctx, std::move(c), cfg, nullptr, ech);
      };
    }
  }
  // The upgrade waits for the server's answer under the dial's context.
  p.layer = [ws](const context::Context& ctx, net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
    return transport::v2rayplugin::NewV2rayObfs(ctx, std::move(c), ws);
  };
  return p;
}

// shadow-tls: a genuine TLS handshake with the host through the server, then the stream in the
// version's records. The TLS settings and the handshake are made once, here.
Result<Plugin> ShadowTLSPlugin(const ShadowTLSPluginOption& o, const PluginSettings& s) {
  transport::shadowtls::ShadowTLSOption opt{.password = o.password,
                                            .host = o.host,
                                            .fingerprint = o.tls_opts.fingerprint,
                                            .certificate = o.tls_opts.certificate,
                                            .private_key = o.tls_opts.private_key,
                                            .client_fingerprint = {},
                                            .skip_cert_verify = o.tls_opts.skip_cert_verify,
                                            .name_cert_verify = o.tls_opts.name_cert_verify,
                                            .version = o.version,
                                            .alpn = o.alpn};
  if (opt.alpn.empty()) opt.alpn = {"h2", "http/1.1"};
  if (!s.trust) return Fail(ErrNoTrustPool("shadow-tls-plugin"));
  if (!s.fingerprints) return Fail(ErrNoBrowserWords("shadow-tls-plugin"));
  transport::shadowtls::ClientDeps deps;
  deps.clock = s.clock;
  deps.trust = s.trust;
  deps.fingerprints = s.fingerprints;
  auto client = transport::shadowtls::NewClientFromOption(&opt, deps);
  if (!client) return Fail(DecodeError(s, "shadow-tls-plugin", client.error()));
  Plugin p;
  p.word = "shadow-tls";
  p.mode = "shadow-tls";
  p.host = o.host;
  p.layer = [c = std::make_shared<transport::shadowtls::Client>(std::move(*client))](
                const context::Context& ctx, net::ConnPtr carrier) {
    return c->DialContextConn(ctx, std::move(carrier));
  };
  return p;
}

// jls: a TLS 1.3 session with the host whose hello randoms prove the user and the server; the
// settings are made once, here, and every connection shares them.
Result<Plugin> JLSPlugin(const JLSPluginOption& o, const PluginSettings& s) {
  std::optional<std::vector<std::string>> alpn;
  if (!o.alpn.empty()) alpn = o.alpn;
  auto cfg = transport::jls::NewClientConfig(o.host, o.username, o.password, std::move(alpn));
  if (!cfg) return Fail(DecodeError(s, "jls-plugin", cfg.error()));
  cfg->client_fingerprint = s.client_fingerprint;
  if (!s.trust) return Fail(ErrNoTrustPool("jls-plugin"));
  if (!s.fingerprints) return Fail(ErrNoBrowserWords("jls-plugin"));
  transport::jls::ClientDeps deps{.clock = clock::Require(s.clock, "jls plugin"),
                                  .roots = s.trust->Pool(),
                                  .fingerprints = s.fingerprints,
                                  .random = nullptr};
  Plugin p;
  p.word = "jls";
  p.mode = "jls";
  p.host = o.host;
  p.layer = [c = std::make_shared<transport::jls::ClientConfig>(std::move(*cfg)), deps](
                const context::Context& ctx, net::ConnPtr carrier) {
    return transport::jls::NewClient(ctx, std::move(carrier), c.get(), deps);
  };
  return p;
}

// restls: a TLS 1.3 or 1.2 handshake with host through the restls server, then its records; the
// configuration is prepared once, here, and every connection works on a copy.
Result<Plugin> RestlsPlugin(const RestlsPluginOption& o, const PluginSettings& s) {
  if (!s.trust) return Fail(ErrNoTrustPool("restls-plugin"));
  if (!s.fingerprints) return Fail(ErrNoBrowserWords("restls-plugin"));
  auto cfg = transport::restls::NewRestlsConfig(o.host, o.password, o.version_hint, o.restls_script,
                                                s.client_fingerprint, s.fingerprints.get(),
                                                s.trust->Pool(), s.clock);
  if (!cfg) return Fail(DecodeError(s, "restls-plugin", cfg.error()));
  cfg->insecure_skip_verify = o.skip_cert_verify;
  if (!o.fingerprint.empty()) {
    if (auto st = transport::restls::SetFingerprint(*cfg, o.fingerprint, o.name_cert_verify); !st) {
      return Fail(DecodeError(s, "restls-plugin", st.error()));
    }
  } else if (!o.name_cert_verify.empty()) {
    transport::restls::SetNameCertVerify(*cfg, o.name_cert_verify);
  }
  cfg->force_tls12 = o.force_tls12;
  Plugin p;
  p.word = "restls";
  p.mode = "restls";
  p.host = o.host;
  p.layer = [c = std::make_shared<const transport::restls::ClientConfig>(std::move(*cfg))](
                const context::Context& ctx, net::ConnPtr carrier) {
    return transport::restls::NewRestls(ctx, std::move(carrier), *c);
  };
  return p;
}

}  // namespace

void PluginRegistry::Register(std::string word, PluginParser p) {
  plugins_[std::move(word)] = std::move(p);
}

Result<std::optional<Plugin>> PluginRegistry::Parse(const std::string& word,
                                                    const boost::json::object& opts,
                                                    const PluginSettings& s) const {
  auto it = plugins_.find(word);
  if (it == plugins_.end()) return std::optional<Plugin>();
  auto p = it->second(opts, s);
  if (!p) return Fail(p.error());
  return std::optional<Plugin>(std::move(*p));
}

PluginRegistry BuiltPlugins() {
  PluginRegistry r;
  r.Register("obfs", SimpleObfs);
  r.Register("v2ray-plugin", [](const boost::json::object& o, const PluginSettings& s) {
    return WebsocketPlugin("v2ray-plugin", o, s);
  });
  r.Register("gost-plugin", GostPlugin);
  r.Register("shadow-tls",
             [](const boost::json::object& o, const PluginSettings& s) -> Result<Plugin> {
               auto d = Decode<ShadowTLSPluginOption>(o, s, "shadow-tls-plugin");
               if (!d) return Fail(d.error());
               return ShadowTLSPlugin(*d, s);
             });
  r.Register("restls", [](const boost::json::object& o, const PluginSettings& s) -> Result<Plugin> {
    auto d = Decode<RestlsPluginOption>(o, s, "restls-plugin");
    if (!d) return Fail(d.error());
    return RestlsPlugin(*d, s);
  });
  r.Register("jls", [](const boost::json::object& o, const PluginSettings& s) -> Result<Plugin> {
    auto d = Decode<JLSPluginOption>(o, s, "jls-plugin");
    if (!d) return Fail(d.error());
    return JLSPlugin(*d, s);
  });
  r.Register("kcptun", [](const boost::json::object& o, const PluginSettings& s) -> Result<Plugin> {
    auto d = Decode<KcpTunPluginOption>(o, s, "kcptun-plugin");
    if (!d) return Fail(d.error());
    auto cfg = transport::kcptun::ParseConfig(o);
    if (!cfg) return Fail(DecodeError(s, "kcptun-plugin", cfg.error()));
    Plugin p;
    p.word = "kcptun";
    p.mode = "kcptun";
    p.packets_in_stream = true;
    p.kcptun = transport::kcptun::Client::New(std::move(*cfg), s.clock);
    return p;
  });
  return r;
}

}  // namespace orvane::adapter::outbound::stack
