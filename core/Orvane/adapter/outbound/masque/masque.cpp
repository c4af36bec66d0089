/*
 * Carries connections to a MASQUE server in one of two ways: IP packets of an in-process stack run
 * through a tunnel over HTTP/3 or HTTP/2, or a layer-4 client takes each TCP dial. NewMasque
 * checks the options and prepares keys, TLS, QUIC and stack settings without dialling. In the
 * tunnel modes a dial first calls Run, which lets StartLocked connect the tunnel and spawn the
 * Uplink and Downlink pumps. When either pump ends, it cancels the tunnel's context, whose hook
 * clears running_, so the next dial builds a new tunnel under the same stack. mu_ guards stack_,
 * tunnel_ and closed_.
 */
#include "adapter/outbound/masque/masque.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64/base64.h"
#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "component/tls/tls.h"
#include "constant/adapter_type.h"
#include "log/log.h"
#include "transport/masque/identity.h"
#include "transport/quic/dial/dial_quic.h"

namespace orvane::adapter::outbound {

namespace asio = boost::asio;
namespace ms = transport::masque;
namespace quic = transport::quic;
namespace ipstack = component::ipstack;
using namespace std::chrono_literals;

// Built on the first call and shared afterwards, so the returned reference stays valid. The words
// in the tags are the keys of a profile; renaming one changes what existing profiles mean.
const structure::Fields& MasqueOption::StructureFields() {
  using T = MasqueOption;
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::private_key>("PrivateKey", R"(proxy:"private-key")"),
      structure::Field<&T::public_key>("PublicKey", R"(proxy:"public-key")"),
      structure::Field<&T::ip>("Ip", R"(proxy:"ip,omitempty")"),
      structure::Field<&T::ipv6>("Ipv6", R"(proxy:"ipv6,omitempty")"),
      structure::Field<&T::uri>("URI", R"(proxy:"uri,omitempty")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::mtu>("MTU", R"(proxy:"mtu,omitempty")"),
      structure::Field<&T::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&T::handshake_timeout>("HandshakeTimeout", R"(proxy:"handshake-timeout,omitempty")"),
      structure::Field<&T::skip_cert_verify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
      structure::Field<&T::name_cert_verify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
      structure::Field<&T::network>("Network", R"(proxy:"network,omitempty")"),
      structure::Field<&T::congestion_controller>("CongestionController",
                                                  R"(proxy:"congestion-controller,omitempty")"),
      structure::Field<&T::cwnd>("CWND", R"(proxy:"cwnd,omitempty")"),
      structure::Field<&T::bbr_profile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
      structure::Field<&T::ip_stack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
      structure::Field<&T::remote_dns_resolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field<&T::dns>("Dns", R"(proxy:"dns,omitempty")"),
  };
  return f;
}

// Yields one or two prefixes, `ip` before `ipv6`. An address written without a slash stands for a
// single host and gets /32 or /128; one with a slash is parsed as written. Both fields empty is an
// error, as the stack would have no local address.
Result<std::vector<netip::Prefix>> MasqueOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  out.reserve(2);
  if (!ip.empty()) {
    auto p = netip::ParsePrefix(ip.find('/') == std::string::npos ? ip + "/32" : ip);
    if (!p) return Fail(Errorf("ip address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (!ipv6.empty()) {
    auto p = netip::ParsePrefix(ipv6.find('/') == std::string::npos ? ipv6 + "/128" : ipv6);
    if (!p) return Fail(Errorf("ipv6 address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail("missing local address");
  return out;
}

namespace {

// Lets the QUIC dialler open its UDP socket through this outbound's own dialer instead of directly
// on the system.
class BasePacketDialer final : public quic::dial::PacketDialer {
 public:
  explicit BasePacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx, const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    co_return co_await d_->ListenPacket(ctx, network, address, raddr);
  }

 private:
  constant::DialerPtr d_;
};

// A view without a copy: the string must outlive the span. The callers keep the decoded key in a
// local until parsing is done.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What closes a tunnel's transport once it ended.
struct TunnelClosers {
  // `ip` is set for both kinds of tunnel, `session` for HTTP/2 alone, and the last three for
  // HTTP/3 alone; the hook in StartLocked tests for null accordingly.
  ms::IpConnPtr ip;
  transport::h2::ClientSessionPtr session;
  transport::http3::ConnectionPtr h3;
  net::PacketConnPtr pc;
  quic::ConnectionPtr quic;
};

}  // namespace

Masque::Masque(BaseOption base, EnvironmentPtr env, MasqueOption opt)
    : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy), option_(std::move(opt)) {
  // The run context hangs off the background context and not off a dial's, so a tunnel outlives
  // the dial that started it and lasts until Close() cancels it.
  std::tie(run_ctx_, run_cancel_) = context::WithCancel(context::Background());
}

// Covers an owner that drops the outbound without closing it. After an earlier Close() stack_ is
// already empty, so the stack is not closed twice.
Masque::~Masque() { (void)Close(); }

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "masque outbound");
  // Zero is allowed and means no time limit of its own; Run reads other values as seconds.
  if (opt.handshake_timeout < 0) return Fail("masque handshake timeout must be non-negative");
  opt.ip_stack.Normalize();
  if (auto s = opt.ip_stack.Validate(); !s) return Fail(s.error());
  // Only these two words choose another mode; any other value, the empty string included, means
  // HTTP/3.
  Masque::Mode mode = opt.network == "h2"           ? Masque::Mode::kH2
                      : opt.network == "h3-l4proxy" ? Masque::Mode::kL4
                                                    : Masque::Mode::kH3;
  const std::string addr = ServerAddress(opt.server, opt.port);
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kMasque, opt.udp);
  base.tfo = base.mptcp = false;

  auto priv_der = base64::Decode(base64::kStdEncoding, opt.private_key);
  if (!priv_der) return Fail(Errorf("failed to decode private key: %v", priv_der.error()));
  auto priv = ms::ParseEcPrivateKeyDer(AsBytes(*priv_der));
  if (!priv) return Fail(Errorf("failed to parse private key: %v", priv.error()));
  auto pub_der = base64::Decode(base64::kStdEncoding, opt.public_key);
  if (!pub_der) return Fail(Errorf("failed to decode public key: %v", pub_der.error()));
  auto pub = ms::ParsePublicKeyDer(AsBytes(*pub_der));
  if (!pub) return Fail(Errorf("failed to parse public key: %v", pub.error()));
  // A public key that parses may still be of another kind, so its type is tested on its own.
  if (!ms::IsEcdsaKey(pub->get())) return Fail("failed to assert public key as ECDSA");

  // The service's endpoint is a setting of the profile: no address of a third party is built in.
  if (mode != Masque::Mode::kL4 && opt.uri.empty()) return Fail("masque: uri is required");
  // Needed in all modes, whereas the uri checked above is read only when a tunnel is connected,
  // which layer-4 mode never does.
  if (opt.sni.empty()) return Fail("masque: sni is required");

  auto tls = ms::PrepareTlsConfig(*priv, *pub, opt.sni, opt.skip_cert_verify, env->Clock());
  if (!tls) return Fail(Errorf("failed to prepare TLS config: %v\n", tls.error()));
  // `skip-cert-verify` wins: with both options set, the name check is not installed and no trust
  // pool is asked for.
  if (!opt.name_cert_verify.empty() && !opt.skip_cert_verify) {
    // Besides the pinned key, the server's chain must verify for this name on the engine's trust.
    if (!env->trust) return Fail(ErrNoTrustPool("masque"));
    auto by_name = component::ca::NewNameCertVerifier(env->trust->Pool(),
                                                      opt.name_cert_verify, env->Clock());
    // The key check is copied out before the field is overwritten, because the new callback has to
    // call it. Both checks must pass, and an error from the key check is the one reported if both
    // would fail.
    auto pinned = (*tls)->verify_connection;
    (*tls)->verify_connection = [pinned, by_name](const std::vector<component::ca::X509Ptr>& chain,
                                                  const std::string& sni) -> Status {
      if (auto s = pinned(chain, sni); !s) return s;
      return by_name(chain, sni);
    };
  }

  // UDP is switched off with a warning and the profile still loads. This must happen before `base`
  // is moved into the outbound below.
  if (mode == Masque::Mode::kL4 && base.udp) {
    log::Warnln("[Masque](%s) L4 proxy mode is not supported for UDP", opt.name);
    base.udp = false;
  }
  BasicOption basic = opt.basic;
  // `opt` is still read further down, so the object starts with an empty record and receives the
  // real one once the QUIC settings are filled in.
  auto out = MakeProtocolOutbound<Masque>(basic, std::move(base), env, MasqueOption{});
  out->mode_ = mode;
  out->uri_ = opt.uri;
  if (mode == Masque::Mode::kH2) {
    (*tls)->next_protos = {"h2"};
    out->h2_tls_ = *tls;
    // The dial callback is stored inside the outbound itself, so a strong pointer would form a
    // cycle and keep it from ever being freed. Once locked, `self` holds the object for the length
    // of the dial; if it is gone already, the dial fails as closed.
    std::weak_ptr<Masque> weak = out;
    out->h2_.dial = [weak](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(net::ErrClosed());
      co_return co_await self->DialTls(ctx);
    };
    out->h2_.session.clock = env->Clock();
    out->h2_.session.ping_interval = 30s;
  } else {
    auto cfg = std::make_shared<component::tls::client::Config>();
    cfg->tls = *tls;
    out->tls_ = cfg;
  }

  auto& q = out->quic_;
  // The shifts are MiB: 8 << 20 is 8,388,608 bytes per stream and 20 << 20 is 20,971,520 for the
  // whole connection, so two and a half full streams exhaust the connection's window.
  q.params.initial_max_stream_data_bidi_local = 8 << 20;
  q.params.initial_max_stream_data_bidi_remote = 8 << 20;
  q.params.initial_max_stream_data_uni = 1 << 20;
  q.params.initial_max_data = 20 << 20;
  q.params.initial_max_streams_bidi = 1024;
  q.params.initial_max_streams_uni = 16;
  q.params.max_idle_timeout_ms = 30000;
  q.params.max_datagram_frame_size = 65535;  // QUIC datagrams on
  q.max_datagram_size = 1242;
  // An idle tunnel stays up: a PING after 30 s of silence (at most half the idle timeout).
  q.keep_alive = 30s;
  // IP packets of the stack's MTU need more than the initial size: the path is probed upwards.
  q.pmtu_discovery = true;
  q.datagrams_follow_mtu = true;
  q.clock = env->Clock();
  // The same length is passed as ConnectionIDLength in DialQuic(); change the two together.
  q.connection_id_length = 20;

  // `opt` is moved from here on; the code below reads the record through `o`. An MTU of zero or
  // less becomes 1280.
  out->option_ = std::move(opt);
  const MasqueOption& o = out->option_;
  const int64_t mtu = o.mtu > 0 ? o.mtu : 1280;
  // The own resolver: the `dns` servers, asked through this outbound (over the layer-4 client in
  // that mode, which carries TCP only).
  auto own_resolver = [&](bool ipv6) -> Status {
    if (!o.remote_dns_resolve || o.dns.empty()) return Ok();
    auto servers = ParseRemoteDNS(o.dns);
    if (!servers) return Fail(servers.error());
    out->resolver_ = NewRemoteResolver(std::move(*servers), out->weak_from_this(), ipv6, env);
    return Ok();
  };

  if (mode == Masque::Mode::kL4) {
    std::weak_ptr<Masque> weak = out;
    // The client opens QUIC connections through this callback, again holding the outbound weakly,
    // and is given run_ctx_, which Close() cancels.
    out->l4_ = std::make_shared<ms::L4Client>(
        [weak](const context::Context& ctx) -> Task<Result<ms::L4Dialed>> {
          auto self = weak.lock();
          if (!self) co_return Fail(net::ErrClosed());
          co_return co_await self->DialQuic(ctx);
        },
        out->run_ctx_);
    // This mode returns before the local prefixes and the MTU are looked at, so there is no prefix
    // to derive IPv6 support from and `true` is passed.
    if (auto s = own_resolver(true); !s) return Fail(s.error());
    return out;
  }
  auto prefixes = o.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  auto& so = out->stack_options_;
  so.local_prefixes = *prefixes;
  // The clamp only keeps the narrowing cast in range. An MTU of 70000 is stored as 65535 here,
  // then refused below, where the unclamped value is compared.
  so.mtu = static_cast<uint32_t>(std::clamp<int64_t>(mtu, 0, 65535));
  so.clock = env->Clock();
  so.congestion = ipstack::CongestionFor(o.ip_stack.mode, o.ip_stack.congestion_controller);
  if (mtu > 65535) return Fail(Errorf("create device: %w", Error::New("mtu out of range")));
  if (auto s = ipstack::ValidateOptions(so); !s) return Fail(Errorf("create device: %w", s.error()));
  // IPv6 is enabled for the resolver only if one of the local prefixes is IPv6, as the stack could
  // not reach such an address otherwise.
  if (auto s = own_resolver(AnyIPv6(*prefixes)); !s) return Fail(s.error());
  return out;
}

// Returns a copy taken under the lock, so Close() on another thread cannot pull it away. It is
// null before the first start and after Close(); an ended tunnel stays visible here until a new
// one replaces it.
ms::IpConnPtr Masque::Tunnel() const {
  std::lock_guard lk(mu_);
  return tunnel_;
}

ipstack::StackPtr Masque::CurrentStack() const {
  std::lock_guard lk(mu_);
  return stack_;
}

// Opens a fresh connection per call, for StartLocked and for the layer-4 client. The caller takes
// over both the socket and the connection and has to close both.
Task<Result<ms::L4Dialed>> Masque::DialQuic(const context::Context& ctx) {
  auto d = co_await quic::dial::DialQuic(ctx, Addr(), DialOptions(), std::make_shared<BasePacketDialer>(GetDialer()),
                                         tls_, quic_.CopyWithoutController(),
                                         {.Early = false, .ConnectionIDLength = 20});
  if (!d) co_return Fail(d.error());
  // Set per connection after the dial, from the profile's controller, window and BBR options.
  quic::dial::SetCongestionController(*d->conn, option_.congestion_controller, static_cast<int>(option_.cwnd),
                                      option_.bbr_profile, quic_.max_datagram_size);
  co_return ms::L4Dialed{d->pc, d->conn};
}

Task<Result<net::ConnPtr>> Masque::DialTls(const context::Context& ctx) {
  auto raw = co_await DialServer(*this, ctx);
  if (!raw) co_return Fail(raw.error());
  auto tc = component::tls::Conn::Client(*raw, h2_tls_);
  auto hs = co_await context::Run(ctx, tc->Handshake());
  if (!hs) {
    (void)(*raw)->Close();
    // A cancelled context also breaks the handshake, so its error is preferred: the caller then
    // sees the timeout or cancellation and not the I/O error it caused.
    co_return Fail(ctx.Err() ? ctx.Err() : hs.error());
  }
  co_return net::ConnPtr(tc);
}

// Makes sure a tunnel is up. A running one costs a single atomic load; otherwise concurrent dials
// queue on run_lock_ and the first to get it does the start for all of them. Success means the
// tunnel was up at that moment, not that it stays up.
Task<Status> Masque::Run(const context::Context& ctx) {
  if (running_.load()) co_return Ok();
  auto [c, cancel] = context::WithCancel(ctx);
  // `c` now ends with the caller's context or with run_ctx_, whichever is first, so Close() also
  // interrupts dials that wait for the lock or for a handshake.
  auto link = run_ctx_.OnDone([cancel = cancel](const Error&) { cancel(); });
  auto g = co_await context::Run(c, run_lock_.Lock());
  if (!g) {
    cancel();
    co_return Fail(c.Err() ? c.Err() : g.error());
  }
  Status s = Ok();
  // Checked again under the lock: another dial may have started the tunnel while this one waited,
  // and a second start would replace a working one.
  if (!running_.load()) {
    if (auto e = run_ctx_.Err()) {
      s = Fail(e);
    } else if (option_.handshake_timeout == 0) {
      s = co_await StartLocked(c);
    } else {
      // The limit covers the whole start, from dialling to the tunnel's acceptance, but not the
      // time spent waiting for the lock. The caller's own deadline still applies, as `tc` derives
      // from it.
      auto [tc, tcancel] = context::WithTimeout(c, std::chrono::seconds(option_.handshake_timeout));
      s = co_await StartLocked(tc);
      tcancel();
    }
  }
  cancel();
  co_return s;
}

// Call only with run_lock_ held, as Run does. On failure running_ stays false and the next dial
// tries again; the stack made here is kept for that attempt.
Task<Status> Masque::StartLocked(const context::Context& ctx) {
  const net::Executor ex = co_await asio::this_coro::executor;
  ipstack::StackPtr st;
  {
    std::lock_guard lk(mu_);
    // closed_ is read under the same lock in which Close() sets it and takes the stack, so no new
    // stack can appear after Close() went through.
    if (closed_) co_return Fail(run_ctx_.Err() ? run_ctx_.Err() : net::ErrClosed());
    if (!stack_) {
      auto made = ipstack::Stack::New(ex, stack_options_);
      if (!made) co_return Fail(Errorf("create device: %w", made.error()));
      stack_ = *made;
    }
    st = stack_;
  }
  TunnelClosers closers;
  net::Executor tunnel_ex = ex;
  if (mode_ == Mode::kH2) {
    auto t = co_await ms::ConnectTunnelH2(ctx, h2_, uri_);
    if (!t) co_return Fail(t.error());
    closers.ip = t->conn;
    closers.session = t->session;
  } else {
    auto d = co_await DialQuic(ctx);
    if (!d) co_return Fail(d.error());
    // The tunnel's setup, both pumps and the later closing all run on the QUIC connection's
    // executor, which may differ from that of the dial.
    tunnel_ex = d->conn->GetExecutor();
    auto t = co_await runtime::AwaitOn(tunnel_ex, ms::ConnectTunnel(ctx, d->conn, uri_));
    // The closing hook is not registered yet, so the connection and its socket are released by
    // hand here.
    if (!t) {
      (void)d->conn->CloseWithError(0, "");
      (void)d->pc->Close();
      co_return Fail(t.error());
    }
    closers.ip = t->conn;
    closers.h3 = t->transport;
    closers.pc = d->pc;
    closers.quic = d->conn;
  }
  // Must come before the hook is registered. If run_ctx_ has ended meanwhile, the hook sets the
  // flag back to false; in the opposite order this store would mark a dead tunnel as running and
  // later dials would use it.
  running_.store(true);
  ++starts_;
  // Derived from run_ctx_ and not from `ctx`, which Run cancels as soon as the start is over.
  auto [tctx, tcancel] = context::WithCancel(run_ctx_);
  const std::string name = option_.name;
  {
    std::lock_guard lk(mu_);
    tunnel_ = closers.ip;
    // When the tunnel's context ends, for whatever reason, the tunnel is taken down.
    tunnel_hook_ = tctx.OnDone([this, closers, tunnel_ex](const Error&) {
      running_.store(false);
      (void)closers.ip->Close();
      if (closers.session) closers.session->Close();
      if (closers.h3) {
        auto h3 = closers.h3;
        auto q = closers.quic;
        auto pc = closers.pc;
        // The cancel may come from another thread, for example out of Close(), so the HTTP/3
        // objects are closed on their own executor. The copies keep them alive until then. The
        // socket goes last because closing the QUIC connection may still send on it.
        asio::post(tunnel_ex, [h3, q, pc] {
          (void)h3->Close();
          (void)q->CloseWithError(0, "");
          (void)pc->Close();
        });
      }
    });
  }
  // Both pumps share one context and cancel function, so the end of either one takes down the
  // other and the transport with it.
  runtime::Spawn(tunnel_ex, Uplink(st, closers.ip, tctx, tcancel), "masque uplink");
  runtime::Spawn(tunnel_ex, Downlink(st, closers.ip, tctx, tcancel), "masque downlink");
  co_return Ok();
}

// Moves packets from the local stack to the server, one per turn, reusing a single buffer. It ends
// when the context does, when the stack can no longer be read, or when the tunnel is closed.
Task<void> Masque::Uplink(ipstack::StackPtr st, ms::IpConnPtr ip, context::Context tctx, context::CancelFunc cancel) {
  std::vector<uint8_t> buf(16384);
  const std::string name = option_.name;
  while (!tctx.IsDone()) {
    std::span<uint8_t> one[1] = {std::span<uint8_t>(buf)};
    size_t size[1] = {0};
    auto n = co_await st->Read(one, size, 0);
    if (!n) {
      log::Errorln("[Masque](%s) error reading from TUN device: %v", name, n.error());
      break;
    }
    if (*n == 0) continue;
    auto icmp = co_await ip->WritePacket(std::span<const uint8_t>(buf).first(size[0]));
    if (!icmp) {
      if (ms::IsTunnelClosed(icmp.error())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", name, icmp.error());
        break;
      }
      // Any other write error costs just this packet, a loss that IP permits and TCP inside the
      // tunnel repairs by sending again.
      log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", name, icmp.error());
      continue;
    }
    // A successful write may return an ICMP packet in reply; it is fed back into the stack so that
    // the sending connection learns of it. Failing to deliver it is only logged.
    if (!icmp->empty()) {
      std::span<const uint8_t> p[1] = {std::span<const uint8_t>(*icmp)};
      if (auto w = st->Write(p, 0); !w) {
        log::Warnln("[Masque](%s) error writing ICMP to TUN device: %v, continuing...", name, w.error());
      }
    }
  }
  // Reached from each way out of the loop. Cancelling runs the hook, which clears running_ and
  // lets the next dial reconnect.
  cancel();
}

// The opposite direction: packets from the server go into the stack. Read errors other than a
// closed tunnel are logged and skipped, but a failed write into the stack ends the tunnel.
Task<void> Masque::Downlink(ipstack::StackPtr st, ms::IpConnPtr ip, context::Context tctx, context::CancelFunc cancel) {
  const std::string name = option_.name;
  while (!tctx.IsDone()) {
    auto p = co_await ip->ReadPacket();
    if (!p) {
      if (ms::IsTunnelClosed(p.error())) {
        log::Errorln("[Masque](%s) connection closed while reading from IP connection: %v", name, p.error());
        break;
      }
      log::Warnln("[Masque](%s) error reading from IP connection: %v, continuing...", name, p.error());
      continue;
    }
    std::span<const uint8_t> one[1] = {std::span<const uint8_t>(*p)};
    if (auto w = st->Write(one, 0); !w) {
      log::Errorln("[Masque](%s) error writing to TUN device: %v", name, w.error());
      break;
    }
  }
  cancel();
}

// Decides between the name and the address already known. Without an own resolver, a host that
// comes with a valid address uses that address; with one, the name is looked up again through the
// tunnel's servers. Without a host, the address is used as it is.
bool Masque::ByName(const constant::Metadata& m) const {
  return !m.host.empty() && (!m.dst_ip.IsValid() || resolver_.for_dial);
}

const dialer::ResolverPtr& Masque::NameResolver() const {
  return resolver_.for_dial ? resolver_.for_dial : Env().default_resolver;
}

// Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so such a target is dialled as IPv4.
Task<Result<netip::Addr>> Masque::Destination(const context::Context& ctx, const constant::Metadata& m) {
  if (!ByName(m)) co_return m.dst_ip.Unmap();
  auto r = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), NameResolver());
  if (!r) co_return Fail(r.error());
  co_return r->Unmap();
}

Task<Result<constant::ConnPtr>> Masque::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (mode_ == Mode::kL4) {
    // The name is resolved on this side, so the layer-4 client is handed a numeric address and
    // port.
    auto ip = co_await Destination(ctx, m);
    if (!ip) co_return Fail(ip.error());
    auto c = co_await l4_->DialContext(ctx, netip::AddrPort(*ip, m.dst_port).String());
    if (!c) co_return Fail(c.error());
    if (!*c) co_return Fail("conn is nil");
    co_return NewConn(std::move(*c), *this);
  }
  // The tunnel comes first: a failed start is reported without any lookup being made.
  if (auto s = co_await Run(ctx); !s) co_return Fail(s.error());
  auto ip = co_await Destination(ctx, m);
  if (!ip) co_return Fail(ip.error());
  ipstack::StackPtr st;
  {
    // The pointer is copied under the lock and used outside it. Close() may have taken the stack
    // since Run returned, hence the null check that follows.
    std::lock_guard lk(mu_);
    st = stack_;
  }
  if (!st) co_return Fail(net::ErrClosed());
  auto op = st->DialTCP(netip::AddrPort(*ip, m.dst_port));
  // Bounds the connect by the caller's context, which DialTCP itself is not given.
  auto c = co_await context::Run(ctx, std::move(op));
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

// Writes the answer into `m`, which is why ListenPacketContext passes a copy of its const
// metadata. A name that does not resolve fails the session before a socket is opened.
Task<Status> Masque::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  if (ByName(m)) {
    auto r = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), NameResolver());
    if (!r) co_return Fail(Errorf("can't resolve ip: %w", r.error()));
    m.dst_ip = *r;
  }
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  if (mode_ == Mode::kL4) co_return Fail("masque L4 proxy mode is not supported for UDP");
  // Taken before the first suspension so the outbound outlives the waits below; the packet
  // connection then receives the same pointer.
  auto self = Self();
  if (auto s = co_await Run(ctx); !s) co_return Fail(s.error());
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  ipstack::StackPtr st;
  {
    std::lock_guard lk(mu_);
    st = stack_;
  }
  if (!st) co_return Fail(net::ErrClosed());
  // Port 0 lets the stack choose a free local port.
  auto pc = st->ListenUDP(0);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), self);
}

// Final: run_ctx_ stays cancelled, so Run refuses later starts. Cancelling first stops the tunnel
// and any waiting dial; then the stack is taken out under the lock and closed outside it, so that
// mu_ is not held during the stack's shutdown.
Status Masque::Close() {
  if (run_cancel_) run_cancel_();
  ipstack::StackPtr st;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    st = std::move(stack_);
    tunnel_.reset();
  }
  if (st) (void)st->Close();
  if (l4_) (void)l4_->Close();
  return Ok();
}

// Ties the type word to its option record and constructor, so a profile entry of this type is
// decoded into MasqueOption and passed to NewMasque.
void RegisterMasque(Registry& r) { r.Register("masque", Kind<MasqueOption>(NewMasque)); }

}  // namespace orvane::adapter::outbound
