#include "adapter/outbound/shadowsocks.h"

#include <cstring>

#include "adapter/outbound/tlsopts.h"
#include "common/net/wrap/conns.h"
#include "common/netip/destination.h"
#include "transport/simple-obfs/obfs.h"

namespace orvane::adapter::outbound {

namespace sscore = transport::shadowsocks::core;

namespace {

// ---- plugin option records ---------------------------------------------------------------------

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
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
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
        structure::Field<&W::fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
        structure::Field<&W::certificate>("Certificate", R"(obfs:"certificate,omitempty")"),
        structure::Field<&W::private_key>("PrivateKey", R"(obfs:"private-key,omitempty")"),
        structure::Field<&W::skip_cert_verify>("SkipCertVerify",
                                               R"(obfs:"skip-cert-verify,omitempty")"),
        structure::Field<&W::name_cert_verify>("NameCertVerify",
                                               R"(obfs:"name-cert-verify,omitempty")"),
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
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  int64_t version = 2;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  static const structure::Fields& StructureFields() {
    using S = ShadowTLSPluginOption;
    static const structure::Fields f = {
        structure::Field<&S::password>("Password", R"(obfs:"password,omitempty")"),
        structure::Field<&S::host>("Host", R"(obfs:"host")"),
        structure::Field<&S::fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
        structure::Field<&S::certificate>("Certificate", R"(obfs:"certificate,omitempty")"),
        structure::Field<&S::private_key>("PrivateKey", R"(obfs:"private-key,omitempty")"),
        structure::Field<&S::skip_cert_verify>("SkipCertVerify",
                                               R"(obfs:"skip-cert-verify,omitempty")"),
        structure::Field<&S::name_cert_verify>("NameCertVerify",
                                               R"(obfs:"name-cert-verify,omitempty")"),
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

// Reads the plugin's options and gives the stream layer's mode ("" for no plugin); the obfs
// plugin also gives its host.
Result<std::string> ParsePlugin(ShadowSocksOption& opt, const std::string& addr,
                                std::string& obfs_host, transport::v2rayplugin::Option& ws) {
  const auto& p = opt.plugin;
  auto decode_error = [&](std::string_view what, const Error& e) {
    return Errorf("ss %s initialize %s error: %w", addr, what, e);
  };
  if (p == "obfs") {
    SimpleObfsOption o;
    o.host = std::string(kDefaultObfsHost);
    if (auto s = ObfsDecoder().Decode(opt.plugin_opts, &o); !s) {
      return Fail(decode_error("obfs", s.error()));
    }
    if (o.mode != "tls" && o.mode != "http") {
      return Fail(Errorf("ss %s obfs mode error: %s", addr, o.mode));
    }
    obfs_host = o.host;
    return o.mode;
  }
  if (p == "v2ray-plugin" || p == "gost-plugin") {
    WebsocketObfsOption o;
    o.host = std::string(kDefaultObfsHost);
    if (auto s = ObfsDecoder().Decode(opt.plugin_opts, &o); !s) {
      return Fail(decode_error(p, s.error()));
    }
    if (o.mode != "websocket") return Fail(Errorf("ss %s obfs mode error: %s", addr, o.mode));
    if (o.tls) {
      if (auto ech = o.ech_opts.Parse(nullptr); !ech) return Fail(decode_error(p, ech.error()));
    }
    ws = {.host = o.host,
          .port = std::to_string(opt.port),
          .path = o.path,
          .headers = o.headers,
          .tls = o.tls,
          .mux = o.mux,
          .v2ray_http_upgrade = o.v2ray_http_upgrade,
          .v2ray_http_upgrade_fast_open = o.v2ray_http_upgrade_fast_open};
    return std::string("websocket");
  }
  if (p == "shadow-tls") {
    ShadowTLSPluginOption o;
    if (auto s = ObfsDecoder().Decode(opt.plugin_opts, &o); !s) {
      return Fail(decode_error("shadow-tls-plugin", s.error()));
    }
    return std::string("shadow-tls");
  }
  if (p == "restls") {
    RestlsPluginOption o;
    if (auto s = ObfsDecoder().Decode(opt.plugin_opts, &o); !s) {
      return Fail(decode_error("restls-plugin", s.error()));
    }
    return std::string("restls");
  }
  if (p == "jls") {
    JLSPluginOption o;
    if (auto s = ObfsDecoder().Decode(opt.plugin_opts, &o); !s) {
      return Fail(decode_error("jls-plugin", s.error()));
    }
    JLSOptions j{o.username, o.password};
    if (auto s = j.Parse(); !s) return Fail(decode_error("jls-plugin", s.error()));
    return std::string("jls");
  }
  if (p == "kcptun") {
    KcpTunPluginOption o;
    if (auto s = ObfsDecoder().Decode(opt.plugin_opts, &o); !s) {
      return Fail(decode_error("kcptun-plugin", s.error()));
    }
    opt.udp_over_tcp = true;
    return std::string("kcptun");
  }
  return std::string();
}

// The method table of the ss outbound (exact lower-case names), each with the registry name that
// runs it in this build; empty: not built.
struct MethodEntry {
  std::string_view name;
  std::string_view registry;
};
constexpr MethodEntry kMethods[] = {
    {"none", "DUMMY"},
    {"aes-128-gcm", "AES-128-GCM"},
    {"aes-192-gcm", "AES-192-GCM"},
    {"aes-256-gcm", "AES-256-GCM"},
    {"chacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305"},
    {"xchacha20-ietf-poly1305", "XCHACHA20-IETF-POLY1305"},
    {"chacha8-ietf-poly1305", "CHACHA8-IETF-POLY1305"},
    {"xchacha8-ietf-poly1305", "XCHACHA8-IETF-POLY1305"},
    {"rabbit128-poly1305", ""},
    {"aes-128-ccm", "AES-128-CCM"},
    {"aes-192-ccm", "AES-192-CCM"},
    {"aes-256-ccm", "AES-256-CCM"},
    {"aes-128-gcm-siv", ""},
    {"aes-256-gcm-siv", ""},
    {"aegis-128l", ""},
    {"aegis-256", ""},
    {"aez-384", ""},
    {"deoxys-ii-256-128", ""},
    {"lea-128-gcm", ""},
    {"lea-192-gcm", ""},
    {"lea-256-gcm", ""},
    {"ascon128", ""},
    {"ascon128a", ""},
    {"2022-blake3-aes-128-gcm", ""},
    {"2022-blake3-aes-256-gcm", ""},
    {"2022-blake3-chacha20-poly1305", ""},
    {"2022-blake3-chacha8-poly1305", ""},
    {"2022-blake3-aes-128-ccm", ""},
    {"2022-blake3-aes-256-ccm", ""},
    {"aes-128-ctr", "AES-128-CTR"},
    {"aes-192-ctr", "AES-192-CTR"},
    {"aes-256-ctr", "AES-256-CTR"},
    {"aes-128-cfb", "AES-128-CFB"},
    {"aes-192-cfb", "AES-192-CFB"},
    {"aes-256-cfb", "AES-256-CFB"},
    {"rc4-md5", "RC4-MD5"},
    {"chacha20-ietf", "CHACHA20-IETF"},
    {"xchacha20", "XCHACHA20"},
    {"chacha20", "CHACHA20"},
};

Result<sscore::CipherPtr> NewMethod(const std::string& name, const std::string& password) {
  for (const auto& m : kMethods) {
    if (m.name != name) continue;
    if (m.registry.empty()) return Fail(Errorf("method %s is not built in this engine", name));
    return sscore::PickCipher(m.registry, {}, password);
  }
  return Fail(Error::New("unknown method: " + name));
}

// Sends the request header with the first payload: the carrier still owes its own handshake to
// its first write, so nothing may go out before the caller's data.
class EarlyHeaderConn final : public net::ForwardingConn, public net::wrap::HandshakeWaiter {
 public:
  EarlyHeaderConn(net::ConnPtr next, std::string header)
      : ForwardingConn(std::move(next)), header_(std::move(header)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (header_.empty()) co_return co_await next_->Write(b);
    std::vector<uint8_t> first(header_.begin(), header_.end());
    first.insert(first.end(), b.begin(), b.end());
    header_.clear();
    auto w = co_await WriteAll(first);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  bool NeedHandshake() const override { return !header_.empty(); }
  bool WriterReplaceable() const override { return header_.empty(); }

 private:
  Task<Status> WriteAll(std::span<const uint8_t> b) {
    while (!b.empty()) {
      auto w = co_await next_->Write(b);
      if (!w) co_return Fail(w.error());
      b = b.subspan(*w);
    }
    co_return Ok();
  }
  std::string header_;
};

// Datagrams to the server: each carries its destination in the SOCKS address form before the
// payload, and the layer below seals it; replies carry their source the same way.
class SsPacketConn final : public net::ForwardingPacketConn {
 public:
  SsPacketConn(net::PacketConnPtr sealed, netip::NetAddrPtr server)
      : ForwardingPacketConn(std::move(sealed)), server_(std::move(server)) {}

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await next_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    auto src = netip::Destination::ReadSocks(b.first(r->n));
    if (!src) co_return Fail(src.error());
    if (src->first.IsFqdn()) co_return Fail("ss: reply with a name as its source");
    const size_t n = r->n - src->second;
    std::memmove(b.data(), b.data() + src->second, n);
    co_return net::ReadFromResult{
        n, netip::UDPAddrFrom(netip::AddrPortFrom(src->first.addr.Unmap(), src->first.port))};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    netip::Destination to;
    if (auto ap = addr.GetAddrPort()) {
      to = netip::Destination::FromAddrPort(*ap);
    } else {
      auto d = netip::Destination::Parse(addr.String());
      if (!d) co_return Fail(d.error());
      to = std::move(*d);
    }
    std::string pkt;
    if (auto s = to.AppendSocks(pkt); !s) co_return Fail(s.error());
    pkt.append(reinterpret_cast<const char*>(b.data()), b.size());
    auto w = co_await next_->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()),
        *server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<net::Datagram>> WaitReadFrom() override { return net::PacketConn::WaitReadFrom(); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  netip::NetAddrPtr server_;
};

}  // namespace

const std::vector<ShadowsocksMethod>& ShadowsocksMethods() {
  static const std::vector<ShadowsocksMethod> v = [] {
    std::vector<ShadowsocksMethod> out;
    for (const auto& m : kMethods) out.push_back({m.name, !m.registry.empty()});
    return out;
  }();
  return v;
}

const structure::Fields& ShadowSocksOption::StructureFields() {
  using S = ShadowSocksOption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::server>("Server", R"(proxy:"server")"),
      structure::Field<&S::port>("Port", R"(proxy:"port")"),
      structure::Field<&S::password>("Password", R"(proxy:"password")"),
      structure::Field<&S::cipher>("Cipher", R"(proxy:"cipher")"),
      structure::Field<&S::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::plugin>("Plugin", R"(proxy:"plugin,omitempty")"),
      structure::Field<&S::plugin_opts>("PluginOpts", R"(proxy:"plugin-opts,omitempty")"),
      structure::Field<&S::udp_over_tcp>("UDPOverTCP", R"(proxy:"udp-over-tcp,omitempty")"),
      structure::Field<&S::udp_over_tcp_version>("UDPOverTCPVersion",
                                                 R"(proxy:"udp-over-tcp-version,omitempty")"),
      structure::Field<&S::client_fingerprint>("ClientFingerprint",
                                               R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption opt, EnvironmentPtr env) {
  if (!env) env = std::make_shared<Environment>();
  std::string addr = ServerAddress(opt.server, opt.port);
  auto method = NewMethod(opt.cipher, opt.password);
  if (!method) {
    return Fail(Errorf("ss %s cipher: %s initialize error: %w", addr, opt.cipher, method.error()));
  }
  std::string obfs_host;
  transport::v2rayplugin::Option ws;
  auto mode = ParsePlugin(opt, addr, obfs_host, ws);
  if (!mode) return Fail(mode.error());
  if (opt.udp_over_tcp_version == 0) opt.udp_over_tcp_version = 1;
  if (opt.udp_over_tcp_version != 1 && opt.udp_over_tcp_version != 2) {
    return Fail(
        Errorf("ss %s unknown udp over tcp protocol version: %d", addr, opt.udp_over_tcp_version));
  }
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kShadowsocks, opt.udp);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<ShadowSocks>(basic, std::move(base), std::move(env), std::move(opt),
                                           std::move(*method), std::move(*mode),
                                           std::move(obfs_host), std::move(ws));
}

Error ShadowSocks::PluginNotBuilt() const {
  if (obfs_mode_.empty() || obfs_mode_ == "tls" || obfs_mode_ == "http") return Error();
  if (obfs_mode_ == "websocket" && option_.plugin == "v2ray-plugin") {
    if (ws_option_.tls) return Errorf("ss %s plugin v2ray-plugin: tls is not built yet", Addr());
    return Error();
  }
  return Errorf("ss %s plugin %s: its transport is not built yet", Addr(), option_.plugin);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(const context::Context& ctx,
                                                         const constant::Metadata& m) {
  if (auto e = PluginNotBuilt()) co_return Fail(e);
  auto c = co_await DialServer(*this, ctx);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) co_return Fail(s.error());
  guard.Release();
  co_return NewConn(std::move(*s), *this);
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(const context::Context& ctx,
                                                          net::ConnPtr c,
                                                          const constant::Metadata& m) {
  if (auto e = PluginNotBuilt()) co_return Fail(e);
  if (m.net_work == constant::NetWork::kUDP && option_.udp_over_tcp) {
    co_return Fail(Errorf("ss %s: udp over tcp is not built yet", Addr()));
  }
  net::ConnPtr carrier = c;
  // The camouflage sends nothing before the first write, so the cipher stream's salt and header
  // go out at once and become the disguised first exchange.
  if (obfs_mode_ == "tls") {
    c = std::make_shared<transport::simpleobfs::TLSObfs>(c, obfs_host_, Env().Clock());
  } else if (obfs_mode_ == "http") {
    c = std::make_shared<transport::simpleobfs::HTTPObfs>(c, obfs_host_,
                                                          std::to_string(option_.port));
  } else if (obfs_mode_ == "websocket") {
    // The upgrade waits for the server's answer, so it runs as a guarded handshake step.
    net::ConnPtr upgraded;
    std::function<Task<Status>()> upgrade = [this, c, &upgraded]() -> Task<Status> {
      auto u = co_await transport::v2rayplugin::NewV2rayObfs(c, ws_option_);
      if (!u) co_return Fail(u.error());
      upgraded = std::move(*u);
      co_return Ok();
    };
    Status us = co_await GuardHandshake(ctx, carrier, upgrade);
    if (!us) co_return Fail(us.error());
    c = std::move(upgraded);
  }
  const bool early = net::wrap::NeedHandshake(c);
  netip::Destination dest =
      !m.host.empty() ? netip::Destination::FromHost(m.host, m.dst_port)
                      : netip::Destination::FromAddrPort(netip::AddrPortFrom(m.dst_ip, m.dst_port));
  std::string header;
  if (auto s = dest.AppendSocks(header); !s) co_return Fail(s.error());
  net::ConnPtr stream = method_->StreamConn(c);
  if (early) co_return net::ConnPtr(std::make_shared<EarlyHeaderConn>(stream, std::move(header)));
  auto step = [stream, &header]() -> Task<Status> {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    while (!b.empty()) {
      auto w = co_await stream->Write(b);
      if (!w) co_return Fail(w.error());
      b = b.subspan(*w);
    }
    co_return Ok();
  };
  Status s = co_await GuardHandshake(ctx, carrier, step);
  if (!s) co_return Fail(s.error());
  co_return stream;
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  if (option_.udp_over_tcp) co_return Fail(Errorf("ss %s: udp over tcp is not built yet", Addr()));
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto server = co_await ResolveUDPAddr(ctx, Env(), Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto socket = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!socket) co_return Fail(socket.error());
  auto sealed = method_->PacketConn(*socket);
  auto pc = std::make_shared<SsPacketConn>(std::move(sealed), netip::UDPAddrFrom(*server));
  co_return NewPacketConn(std::move(pc), Self());
}

}  // namespace orvane::adapter::outbound
