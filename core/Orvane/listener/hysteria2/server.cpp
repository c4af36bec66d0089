#include "listener/hysteria2/server.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "common/jsonw/jsonw.h"
#include "common/net/udp.h"
#include "common/utils/strings.h"
#include "component/ca/ca.h"
#include "component/tls/client/crypto.h"
#include "component/tls/tls.h"
#include "constant/inbound_type.h"
#include "listener/bridge/bridge.h"
#include "listener/stream/quic_tls.h"
#include "listener/hysteria2/masquerade.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/salamander.h"
#include "transport/quic/dial/dial_quic.h"
#include "common/netip/socks_addr.h"

namespace orvane::listener::hysteria2 {

namespace inbound = adapter::inbound;
namespace hy2 = transport::hysteria2;
namespace quic = transport::quic;
namespace tc = component::tls::client;
namespace ca = component::ca;

namespace {

constexpr uint64_t kMaxDatagramFrameSize = 1400;

class UdpPacket final : public constant::UDPPacket {
 public:
  UdpPacket(hy2::Bytes data, hy2::UDPReplierPtr reply, net::NetAddrPtr src, net::NetAddrPtr in)
      : data_(std::move(data)), reply_(std::move(reply)), src_(std::move(src)), in_(std::move(in)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { hy2::Bytes().swap(data_); }
  net::NetAddrPtr LocalAddr() const override { return src_; }
  net::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                      const net::NetAddrPtr& addr) override {
    if (!addr) co_return Fail("hysteria2: reply without a source address");
    std::string from = addr->String();
    if (auto ap = addr->GetAddrPort()) from = ap->String();
    if (auto s = reply_->Reply(b, from); !s) co_return Fail(s.error());
    co_return b.size();
  }
  net::NetAddrPtr InAddr() const override { return in_; }

 private:
  hy2::Bytes data_;
  hy2::UDPReplierPtr reply_;
  net::NetAddrPtr src_, in_;
};

// The key of the server's stateless resets: derived from its private key, so that the server
// started again after a restart (or a reload) on the same key resets the connections its former
// run left, and their clients notice at their next packet instead of at their idle time-out.
// Empty when the key cannot be encoded (the listener then picks a random one).
quic::endpoint::Bytes StatelessResetKey(const ca::KeyPair& kp) {
  if (!kp.key) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(kp.key.get(), &der);
  if (n <= 0) return {};
  static constexpr std::string_view kLabel = "hysteria2 server stateless reset key";
  quic::endpoint::Bytes key =
      tc::Hmac(EVP_sha256(), std::span<const uint8_t>(der, static_cast<size_t>(n)),
               std::span(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return key;
}

// How long the TLS handshake with an https masquerade site may take.
constexpr auto kUpstreamHandshakeTimeout = std::chrono::seconds(10);

// A stream to the masquerade site through the tunnel (no special proxy: the rules decide its
// route), inside TLS when tls is set.
net::Task<Result<net::ConnPtr>> DialUpstream(net::Executor ex, constant::TunnelPtr tunnel,
                                             std::string address, clock::ClockPtr clock,
                                             std::shared_ptr<const ca::ClientConfig> tls) {
  auto conn = inner::HandleTcp(ex, tunnel, address, "", clock);
  if (!conn || !tls) co_return conn;
  auto t = component::tls::Conn::Client(*conn, std::move(tls));
  const auto until = clock->Now() + kUpstreamHandshakeTimeout;
  (void)(*conn)->SetReadDeadline(until);
  (void)(*conn)->SetWriteDeadline(until);
  auto hs = co_await t->Handshake();
  (void)(*conn)->SetReadDeadline({});
  (void)(*conn)->SetWriteDeadline({});
  if (!hs) {
    (void)(*conn)->Close();
    co_return Fail(hs.error());
  }
  co_return net::ConnPtr(t);
}

}  // namespace

std::string Hysteria2Server::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto number = [&](std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  auto unsigned_number = [&](std::string_view key, uint64_t v) {
    if (v != 0) w.Key(key).Uint(v);
  };
  if (!users.empty()) {
    w.Key("users").BeginObject();
    for (const auto& [k, v] : users) w.Key(k).String(v);
    w.EndObject();
  }
  text("obfs", obfs);
  text("obfs-password", obfs_password);
  number("obfs-min-packet-size", obfs_min_packet_size);
  number("obfs-max-packet-size", obfs_max_packet_size);
  w.Key("certificate").String(certificate);
  w.Key("private-key").String(private_key);
  text("client-auth-type", client_auth_type);
  text("client-auth-cert", client_auth_cert);
  text("ech-key", ech_key);
  number("max-idle-time", max_idle_time);
  if (!alpn.empty()) {
    w.Key("alpn").BeginArray();
    for (const auto& a : alpn) w.String(a);
    w.EndArray();
  }
  text("up", up);
  text("down", down);
  if (ignore_client_bandwidth) w.Key("ignore-client-bandwidth").Bool(true);
  text("masquerade", masquerade);
  number("cwnd", cwnd);
  text("bbr-profile", bbr_profile);
  number("udp-mtu", udp_mtu);
  w.Key("mux-option");
  mux_option.WriteJSON(w);
  unsigned_number("initial-stream-receive-window", initial_stream_receive_window);
  unsigned_number("max-stream-receive-window", max_stream_receive_window);
  unsigned_number("initial-connection-receive-window", initial_connection_receive_window);
  unsigned_number("max-connection-receive-window", max_connection_receive_window);
  const bool any_realm = realm_opts.enable || !realm_opts.server_url.empty() ||
                        !realm_opts.token.empty() || !realm_opts.realm_id.empty() ||
                        !realm_opts.stun_servers.empty() || !realm_opts.sni.empty() ||
                        realm_opts.skip_cert_verify || !realm_opts.name_cert_verify.empty() ||
                        !realm_opts.fingerprint.empty() || !realm_opts.certificate.empty() ||
                        !realm_opts.private_key.empty() || !realm_opts.alpn.empty() ||
                        !realm_opts.proxy.empty();
  if (any_realm) {
    auto list = [&](std::string_view key, const std::vector<std::string>& v) {
      if (v.empty()) return;
      w.Key(key).BeginArray();
      for (const auto& x : v) w.String(x);
      w.EndArray();
    };
    w.Key("realm-opts").BeginObject();
    if (realm_opts.enable) w.Key("enable").Bool(true);
    text("server-url", realm_opts.server_url);
    text("token", realm_opts.token);
    text("realm-id", realm_opts.realm_id);
    list("stun-servers", realm_opts.stun_servers);
    text("sni", realm_opts.sni);
    if (realm_opts.skip_cert_verify) w.Key("skip-cert-verify").Bool(true);
    text("name-cert-verify", realm_opts.name_cert_verify);
    text("fingerprint", realm_opts.fingerprint);
    text("certificate", realm_opts.certificate);
    text("private-key", realm_opts.private_key);
    list("alpn", realm_opts.alpn);
    text("proxy", realm_opts.proxy);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

quic::endpoint::ServerOptions QuicOptionsOf(const Hysteria2Server& given) {
  // A window starts at the initial one (or the default) and grows up to the maximum (or the
  // default); an initial window above the maximum starts at the maximum.
  auto windows = [](uint64_t initial, uint64_t max, uint64_t fallback) {
    const uint64_t m = max ? max : fallback;
    return std::pair<uint64_t, uint64_t>{std::min(initial ? initial : fallback, m), m};
  };
  quic::endpoint::ServerOptions q;
  quic::wire::TransportParameters& tp = q.params;
  tp.max_idle_timeout_ms = 30000;
  tp.initial_max_streams_bidi = kMaxIncomingStreams;
  tp.initial_max_streams_uni = 16;
  const auto [sw, sw_max] = windows(given.initial_stream_receive_window,
                                    given.max_stream_receive_window, 8388608);
  const auto [cw, cw_max] = windows(given.initial_connection_receive_window,
                                    given.max_connection_receive_window, 20971520);
  tp.initial_max_stream_data_bidi_local = sw;
  tp.initial_max_stream_data_bidi_remote = sw;
  tp.initial_max_stream_data_uni = sw;
  tp.initial_max_data = cw;
  tp.max_datagram_frame_size = kMaxDatagramFrameSize;
  q.max_stream_receive_window = sw_max;
  q.max_connection_receive_window = cw_max;
  q.keep_alive = kKeepAlive;
  q.pmtu_discovery = true;
  return q;
}

Status CheckServer(const Hysteria2Server& given) {
  if (!given.obfs.empty()) {
    if (given.obfs_password.empty()) return Fail("missing obfs password");
    if (given.obfs == "salamander") {
      if (auto s = hy2::Salamander::New(given.obfs_password); !s) return Fail(s.error());
    } else if (given.obfs == "gecko") {
      return Fail(hy2::RefuseGecko(given.obfs_min_packet_size, given.obfs_max_packet_size));
    } else {
      return Fail(Errorf("unknown obfs type: %s", given.obfs));
    }
  }
  if (!given.masquerade.empty()) {
    const std::string& u = given.masquerade;
    const size_t colon = u.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Fail(Errorf("parse masquerade URL: %s", "missing protocol scheme"));
    }
    const std::string scheme = u.substr(0, colon);
    if (scheme == "http" || scheme == "https") {
      std::string rest = u.substr(colon + 1);
      if (!rest.starts_with("//")) return Fail(Errorf("parse masquerade URL: %s", "missing host"));
      rest.erase(0, 2);
      if (rest.empty() || rest.front() == '/' || rest.front() == '?') {
        return Fail(Errorf("parse masquerade URL: %s", "missing host"));
      }
    } else if (scheme != "file") {
      return Fail("unknown masquerade URL scheme: " + scheme);
    }
  }
  return Ok();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                const Hysteria2Server& given,
                                                constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-HYSTERIA2"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kHysteria2,
                                               .additions = additions,
                                               .mux_option = given.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  auto built = stream::QuicServerTLS(env, {.certificate = given.certificate,
                                           .private_key = given.private_key,
                                           .client_auth_type = given.client_auth_type,
                                           .client_auth_cert = given.client_auth_cert,
                                           .ech_key = given.ech_key,
                                           .alpn = given.alpn});
  if (!built) return Fail(built.error());
  auto tls = *built;

  std::optional<hy2::Salamander> salamander;
  if (!given.obfs.empty()) {
    if (given.obfs_password.empty()) return Fail("missing obfs password");
    if (given.obfs == "salamander") {
      auto s = hy2::Salamander::New(given.obfs_password);
      if (!s) return Fail(s.error());
      salamander = std::move(*s);
    } else if (given.obfs == "gecko") {
      return Fail(hy2::RefuseGecko(given.obfs_min_packet_size, given.obfs_max_packet_size));
    } else {
      return Fail(Errorf("unknown obfs type: %s", given.obfs));
    }
  }

  auto cfg = std::make_shared<hy2::ServerConfig>();
  if (!given.masquerade.empty()) {
    const std::string& u = given.masquerade;
    const size_t colon = u.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Fail(Errorf("parse masquerade URL: %s", "missing protocol scheme"));
    }
    const std::string scheme = u.substr(0, colon);
    std::string rest = u.substr(colon + 1);
    if (scheme == "file") {
      if (rest.starts_with("//")) {
        rest.erase(0, 2);
        const size_t slash = rest.find('/');
        rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
      }
      cfg->masquerade = FileMasquerade(rest);
    } else if (scheme == "http" || scheme == "https") {
      if (!rest.starts_with("//")) {
        return Fail(Errorf("parse masquerade URL: %s", "missing host"));
      }
      rest.erase(0, 2);
      std::string query;
      if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.resize(q);
      }
      std::string host = rest, path;
      if (auto slash = rest.find('/'); slash != std::string::npos) {
        host = rest.substr(0, slash);
        path = rest.substr(slash);
      }
      if (host.empty()) return Fail(Errorf("parse masquerade URL: %s", "missing host"));
      // The name the site's certificate must carry: the host without its port or brackets.
      std::string name = host;
      if (name.front() == '[') {
        name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos
                                                                   : name.find(']') - 1);
      } else if (auto c = name.rfind(':'); c != std::string::npos) {
        name.resize(c);
      }
      const std::string port = scheme == "https" ? ":443" : ":80";
      if (host.back() != ']' && host.find(':') == std::string::npos) host += port;
      if (host.front() == '[' && host.back() == ']') host += port;
      auto clock = env.clock;
      UpstreamDialer dial;
      if (scheme == "http") {
        dial = [tunnel, clock](const net::Executor& ex, const std::string& address) {
          return DialUpstream(ex, tunnel, address, clock, nullptr);
        };
      } else {
        // The site's certificate is checked as any HTTPS client checks it: against the engine's
        // trust pool, for the URL's host name.
        ca::Option co;
        co.trust = env.trust;
        co.TLSConfig = std::make_shared<ca::ClientConfig>();
        co.TLSConfig->clock = env.clock;
        auto done = ca::GetTLSConfig(co);
        if (!done) return Fail(done.error());
        (*done)->server_name = name;
        (*done)->next_protos = {"http/1.1"};
        std::shared_ptr<const ca::ClientConfig> tcfg = *done;
        dial = [tunnel, clock, tcfg](const net::Executor& ex, const std::string& address) {
          return DialUpstream(ex, tunnel, address, clock, tcfg);
        };
      }
      cfg->masquerade = ProxyMasquerade(scheme, host, path, query, std::move(dial));
    } else {
      return Fail("unknown masquerade URL scheme: " + scheme);
    }
  }

  std::optional<hy2::realm::Settings> realm;
  if (given.realm_opts.enable) {
    const auto& r = given.realm_opts;
    auto tcfg = std::make_shared<ca::ClientConfig>();
    tcfg->server_name = r.sni;
    tcfg->insecure_skip_verify = r.skip_cert_verify;
    tcfg->next_protos = r.alpn;
    tcfg->clock = env.clock;
    ca::Option co;
    co.TLSConfig = tcfg;
    co.trust = env.trust;
    co.paths = env.paths;
    co.Fingerprint = r.fingerprint;
    co.NameCertVerify = r.name_cert_verify;
    co.Certificate = r.certificate;
    co.PrivateKey = r.private_key;
    auto done = ca::GetTLSConfig(co);
    if (!done) return Fail(done.error());
    auto url = hy2::realm::ParseServiceURL(r.server_url);
    if (!url) return Fail(Errorf("create realm server: %w", url.error()));
    hy2::realm::ApiConfig ac;
    ac.url = std::move(*url);
    ac.token = r.token;
    ac.realm_id = r.realm_id;
    ac.tls = *done;
    auto clock = env.clock;
    const std::string proxy = r.proxy;
    // The service is reached through the tunnel as one of the engine's own connections.
    ac.dial = [tunnel, clock, proxy](const context::Context&,
                                     const std::string& address) -> net::Task<Result<net::ConnPtr>> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_return inner::HandleTcp(ex, tunnel, address, proxy, clock);
    };
    hy2::realm::Settings rs;
    rs.api = std::make_shared<hy2::realm::Api>(std::move(ac));
    rs.stun_servers = r.stun_servers;
    rs.clock = env.clock;
    if (auto st = hy2::realm::ValidateSettings(rs); !st) {
      return Fail(Errorf("create realm server: %w", st.error()));
    }
    realm = std::move(rs);
  }

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = given;
  if (l->config_.udp_mtu <= 0) l->config_.udp_mtu = static_cast<int64_t>(hy2::kDefaultUDPMTU);

  auto limits = std::make_shared<const quic::endpoint::ServerOptions>(QuicOptionsOf(given));
  const auto clock = env.clock;
  const auto reset_key = std::make_shared<const quic::endpoint::Bytes>(StatelessResetKey(tls->certificate));
  cfg->quic_options = [tls, limits, clock, reset_key] {
    quic::endpoint::ServerOptions q = limits->CopyWithoutController();
    q.tls = tls;
    q.clock = clock;
    q.stateless_reset_key = *reset_key;
    return q;
  };
  cfg->clock = env.clock;
  for (const auto& [name, password] : given.users) cfg->users[password] = name;
  cfg->send_bps = utils::StringToBps(given.up);
  cfg->recv_bps = utils::StringToBps(given.down);
  cfg->ignore_client_bandwidth = given.ignore_client_bandwidth;
  cfg->udp_mtu = static_cast<size_t>(l->config_.udp_mtu);
  const int cwnd = static_cast<int>(std::clamp<int64_t>(given.cwnd, 0, 1 << 20));
  const std::string profile = given.bbr_profile;
  cfg->bbr = [cwnd, profile](quic::Connection& c) {
    quic::dial::SetCongestionController(c, "bbr", cwnd, profile);
  };
  auto h = *handler;
  // A stream's relay (the dial of its target and the copying) runs on a worker of its own: the
  // connection's thread keeps to its packets, and the streams of one connection spread over the
  // workers as TCP connections do. The stream's own calls hop to the connection's thread.
  runtime::WorkerPool* workers = env.workers;
  cfg->handle_tcp = [h, workers](net::ConnPtr conn, std::string target, std::string user) {
    auto addr = netip::SocksAddr::Parse(target);
    if (addr.Empty()) {
      (void)conn->Close();
      return;
    }
    auto ex = workers ? workers->Next() : conn->GetExecutor();
    runtime::Spawn(
        ex,
        [h, addr = std::move(addr), conn = std::move(conn),
         adds = Additions{inbound::WithInUser(std::move(user))}]() -> net::Task<void> {
          co_await h->HandleSocket(addr, conn, adds);
        },
        "hysteria2 stream");
  };
  cfg->handle_udp = [tunnel, additions](std::string target, hy2::Bytes payload,
                                        hy2::UDPReplierPtr reply, std::string key,
                                        net::NetAddrPtr client, std::string user) {
    auto addr = netip::SocksAddr::Parse(target);
    if (addr.Empty()) return;
    Additions all = additions;
    all.push_back(inbound::WithInUser(std::move(user)));
    auto src = std::make_shared<inner::Addr>("hysteria2", std::move(key));
    auto pkt = std::make_shared<UdpPacket>(std::move(payload), std::move(reply), src, nullptr);
    auto m = inbound::NewPacket(addr, *pkt, constant::Type::kHysteria2, all);
    if (client) {
      if (auto ap = client->GetAddrPort()) {
        m->src_ip = ap->addr();
        m->src_port = ap->port();
      }
    }
    tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
  };
  std::shared_ptr<const hy2::ServerConfig> shared = cfg;
  auto make = [&](const net::PacketConnPtr& pc) -> Result<std::shared_ptr<hy2::Server>> {
    net::PacketConnPtr wire = pc;
    std::shared_ptr<hy2::realm::SharedSocket> side;
    if (realm) {
      // STUN answers and punches share the socket with QUIC, beneath the obfuscation.
      side = std::make_shared<hy2::realm::SharedSocket>(pc);
      wire = side;
    }
    if (salamander) wire = hy2::NewSalamanderConn(wire, *salamander);
    auto server = std::make_shared<hy2::Server>(shared, wire);
    if (side) l->agents_.push_back(hy2::realm::ServerAgent::Start(*realm, side));
    return server;
  };
  if (auto st = stream::ServeEachUDP(env, lc, given.listen, l->sockets_, l->servers_, make,
                                     "hysteria2 serve");
      !st) {
    (void)l->Close();
    return Fail(st.error());
  }
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::PacketAddrsOf(sockets_); }

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  for (auto& a : agents_) a->Close();
  return stream::CloseServers(servers_, sockets_);
}

}  // namespace orvane::listener::hysteria2
