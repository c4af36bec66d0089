#include "common/bytes/hex.h"
#include "listener/shadowsocks/server.h"
#include "constant/inbound_type.h"
#include "listener/jls/builder.h"
#include "listener/shadowtls/builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async.h"
#include "common/convert/url.h"
#include "common/net/io.h"
#include "common/net/packet/packet.h"
#include "common/net/udp.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "constant/custom_addr.h"
#include "log/log.h"
#include "transport/kcptun/kcptun.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/socks5/socks5.h"

namespace orvane::listener::shadowsocks {

namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;

Route RouteMethod(std::string_view m) {
  if (m == "none") return Route::kNone;
  static constexpr std::string_view kAead[] = {
      "aes-128-gcm",           "aes-192-gcm",           "aes-256-gcm",
      "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
      "xchacha8-ietf-poly1305", "aes-128-ccm",           "aes-192-ccm",
      "aes-256-ccm",           "aes-128-gcm-siv",       "aes-256-gcm-siv",
      "aegis-128l",            "aegis-256",             "ascon128",
      "ascon128a",             "rabbit128-poly1305",    "lea-128-gcm",
      "lea-192-gcm",           "lea-256-gcm",           "deoxys-ii-256-128",
      "aez-384"};
  if (transport::shadowsocks::ss2022::IsMethod(m)) return Route::kSs2022;
  for (auto a : kAead) {
    if (m == a) return Route::kAead;
  }
  return Route::kFallback;
}

namespace {

Result<core::CipherPtr> PickFor(const config::ShadowsocksServer& cfg) {
  switch (RouteMethod(cfg.cipher)) {
    case Route::kNone:
      return core::CipherPtr(std::make_shared<core::DummyCipher>());
    case Route::kAead:
    case Route::kFallback:
    case Route::kSs2022:
      break;
  }
  return core::PickCipher(cfg.cipher, {}, cfg.password);
}

// The replies of one UDP socket to its clients. The tunnel answers from its own workers and the
// socket sends on its own: a reply is queued here and a drain on the socket's worker sends the
// queue in order, so that a flow's next reply need not wait for this one to reach the socket's
// worker and its send to come back (a round trip between two threads per datagram). A reply
// waits only for room in the queue; a send that fails loses that datagram alone, as the network
// may. The drain runs while there is something queued, and nothing waits on an empty queue.
class Replies : public std::enable_shared_from_this<Replies> {
 public:
  explicit Replies(const net::PacketConnPtr& pc) : pc_(pc), ex_(pc->GetExecutor()) {}
  net::Task<Status> Send(std::vector<uint8_t> b, netip::NetAddrPtr to) {
    if (pc_.expired()) co_return Fail(net::ErrClosed());
    Reply r{std::move(b), std::move(to)};
    if (auto st = co_await queue_.Send(std::move(r)); !st) co_return Fail(net::ErrClosed());
    if (!draining_.exchange(true)) {
      runtime::Spawn(ex_, [self = shared_from_this()] { return self->Drain(); },
                     "shadowsocks udp replies");
    }
    co_return Ok();
  }

 private:
  struct Reply {
    std::vector<uint8_t> bytes;
    netip::NetAddrPtr to;
  };
  static constexpr size_t kQueue = 1024;

  net::Task<void> Drain() {
    for (;;) {
      while (auto r = queue_.TryReceive()) {
        auto pc = pc_.lock();
        if (!pc) continue;  // the socket is gone: what is queued is dropped
        const std::span<const uint8_t> bytes = r->bytes;
        auto n = co_await pc->WriteTo(bytes, *r->to);
        if (!n) log::Debugln("[ShadowSocks] udp reply to %s: %s", r->to->String(), n.error().Text());
      }
      draining_.store(false);
      // A reply queued after the last look and before the store above started no drain.
      if (queue_.Size() == 0 || draining_.exchange(true)) co_return;
    }
  }

  std::weak_ptr<net::PacketConn> pc_;
  net::Executor ex_;
  async::Channel<Reply> queue_{kQueue};
  std::atomic<bool> draining_{false};
};
using RepliesPtr = std::shared_ptr<Replies>;

// One received Shadowsocks datagram: replies are encrypted back to the sender.
class Packet final : public constant::UDPPacket {
 public:
  Packet(const RepliesPtr& replies, netip::NetAddrPtr r_addr, netip::NetAddrPtr in_addr,
         buf::Buffer data, size_t offset)
      : replies_(replies),
        r_addr_(std::move(r_addr)),
        in_addr_(std::move(in_addr)),
        data_(std::move(data)),
        offset_(offset) {}
  std::span<const uint8_t> Data() const override {
    if (data_.IsEmpty()) return {};
    return data_.Bytes().subspan(offset_);
  }
  void Drop() override { data_.Release(); }
  netip::NetAddrPtr LocalAddr() const override { return r_addr_; }
  netip::NetAddrPtr InAddr() const override { return in_addr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                      const netip::NetAddrPtr& addr) override {
    if (!addr) co_return Fail("address is invalid");
    auto a = netip::SocksAddr::FromNetAddr(addr);
    if (a.Empty()) co_return Fail("address is invalid");
    std::vector<uint8_t> out(a.Bytes().begin(), a.Bytes().end());
    out.insert(out.end(), b.begin(), b.end());
    if (auto st = co_await replies_->Send(std::move(out), r_addr_); !st) co_return Fail(st.error());
    co_return b.size();
  }

 private:
  // The socket itself is held weakly there: once it is gone, replies fail.
  RepliesPtr replies_;
  netip::NetAddrPtr r_addr_;
  netip::NetAddrPtr in_addr_;
  buf::Buffer data_;
  size_t offset_;
};

// What a client sends before anything of it can be checked: the salt and the sealed first
// length (AEAD), the IV and one byte (stream ciphers), one byte (none).
size_t FirstReadSize(const core::Cipher& c) {
  if (const auto* a = dynamic_cast<const core::AeadCipher*>(&c)) return a->SaltSize() + 2 + 16;
  if (const auto* s = dynamic_cast<const core::StreamCipher*>(&c)) return s->IVSize() + 1;
  return 1;
}

}  // namespace

net::Task<void> ServeDatagrams(net::PacketConnPtr pc, constant::TunnelPtr tunnel,
                               Additions additions, std::function<bool()> closed) {
  const auto in_addr = pc->LocalAddr();
  const auto replies = std::make_shared<Replies>(pc);
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (closed()) co_return;
    if (!d) continue;
    auto bytes = d->data.Bytes();
    const size_t n = netip::SocksAddrLen(bytes).value_or(0);
    if (n == 0) continue;  // no address: dropped without a word
    netip::SocksAddr target(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    auto p = std::make_shared<Packet>(replies, d->addr, in_addr, std::move(d->data), n);
    auto m = inbound::NewPacket(target, *p, constant::Type::kShadowsocks, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

// The UDP side of one address.
class UDPServer : public std::enable_shared_from_this<UDPServer> {
 public:
  static Result<std::shared_ptr<UDPServer>> New(const Env& env,
                                                const inbound::ListenConfig& lc,
                                                const std::string& addr, core::CipherPtr cipher,
                                                constant::TunnelPtr tunnel, Additions additions) {
    auto ex = env.workers->Next();
    auto pc = stream::ListenReusedUDP(lc, ex, addr);
    if (!pc) return Fail(pc.error());
    auto s = std::shared_ptr<UDPServer>(new UDPServer());
    s->raw_ = *pc;
    s->pc_ = cipher->PacketConn(net::packet::NewEnhancePacketConn(*pc));
    s->tunnel_ = std::move(tunnel);
    s->additions_ = std::move(additions);
    runtime::Spawn(ex, [self = s]() { return self->ReadLoop(); }, "shadowsocks udp read");
    return s;
  }
  net::NetAddrPtr LocalAddr() const { return raw_->LocalAddr(); }
  Status Close() {
    if (closed_.exchange(true)) return Ok();
    return stream::CloseOn(raw_->GetExecutor(), [&] { return raw_->Close(); });
  }

 private:
  UDPServer() = default;
  net::Task<void> ReadLoop() {
    std::weak_ptr<UDPServer> weak = weak_from_this();
    return ServeDatagrams(pc_, tunnel_, additions_, [weak] {
      auto self = weak.lock();
      return !self || self->closed_.load();
    });
  }

  net::PacketConnPtr raw_;
  net::PacketConnPtr pc_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  std::atomic<bool> closed_{false};
};

// The camouflage handshake, when there is one, comes first: a prober is relayed to the handshake
// server (or the site JLS poses as) there and never reaches the cipher. Null: the connection
// ended in it.
net::Task<net::ConnPtr> CamouflageFirst(net::ConnPtr conn, Camouflage cam, Additions& additions,
                                        std::chrono::milliseconds handshake_timeout) {
  co_return co_await camouflage::Handshake(std::move(conn), cam, additions, handshake_timeout);
}

net::Task<void> HandleConn(net::ConnPtr conn, core::CipherPtr cipher, std::string obfs_mode,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout,
                           Camouflage cam) {
  conn = co_await CamouflageFirst(std::move(conn), std::move(cam), additions, handshake_timeout);
  if (!conn) co_return;
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  net::ConnPtr c = conn;
  if (obfs_mode == "http") c = std::make_shared<transport::simpleobfs::HTTPObfsServer>(c);
  if (obfs_mode == "tls") c = std::make_shared<transport::simpleobfs::TLSObfsServer>(c);
  // The opening bytes (salt or IV and the first sealed length) are read into a small buffer of
  // our own first: a client that stalls before them holds no stream buffer, and one whose first
  // length does not open is refused before any is taken.
  std::vector<uint8_t> first(FirstReadSize(*cipher));
  if (!co_await net::ReadFull(*c, first)) {
    (void)c->Close();
    co_return;
  }
  c = cipher->StreamConn(std::make_shared<net::wrap::CachedConn>(c, std::move(first)));
  auto target = co_await socks5::ReadAddr(*c);
  if (!target) {
    (void)c->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  co_await handler->HandleSocket(*target, std::move(c), additions);
}

namespace ss2022 = transport::shadowsocks::ss2022;

namespace {

std::string HexId(uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = bytes::HexDigit(v & 15);
  return out;
}

// One received 2022 datagram: replies are sealed for its session and go to the session's latest
// address.
class Packet2022 final : public constant::UDPPacket {
 public:
  Packet2022(const RepliesPtr& replies, ss2022::ServicePtr svc,
             ss2022::Service::UdpSessionPtr session, netip::NetAddrPtr key,
             netip::NetAddrPtr in_addr, buf::Buffer data, size_t offset, size_t size)
      : replies_(replies),
        svc_(std::move(svc)),
        session_(std::move(session)),
        key_(std::move(key)),
        in_addr_(std::move(in_addr)),
        data_(std::move(data)),
        offset_(offset),
        size_(size) {}
  std::span<const uint8_t> Data() const override {
    if (data_.IsEmpty()) return {};
    return data_.Bytes().subspan(offset_, size_);
  }
  void Drop() override { data_.Release(); }
  netip::NetAddrPtr LocalAddr() const override { return key_; }
  netip::NetAddrPtr InAddr() const override { return in_addr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                      const netip::NetAddrPtr& addr) override {
    if (!addr) co_return Fail("address is invalid");
    auto a = netip::SocksAddr::FromNetAddr(addr);
    if (a.Empty()) co_return Fail("address is invalid");
    auto sealed = svc_->SealPacket(*session_, a.Bytes(), b);
    if (!sealed) co_return Fail(sealed.error());
    netip::NetAddrPtr to;
    {
      std::lock_guard lk(session_->mu);
      to = session_->last_addr;
    }
    if (auto st = co_await replies_->Send(std::move(*sealed), to); !st) co_return Fail(st.error());
    co_return b.size();
  }

 private:
  RepliesPtr replies_;
  ss2022::ServicePtr svc_;
  ss2022::Service::UdpSessionPtr session_;
  netip::NetAddrPtr key_;
  netip::NetAddrPtr in_addr_;
  buf::Buffer data_;
  size_t offset_, size_;
};

// UDP sessions of the 2022 service are forgotten after this long without traffic.
constexpr std::chrono::seconds kUdpSessionTimeout{300};

}  // namespace

net::Task<void> ServeDatagrams2022(net::PacketConnPtr pc, ss2022::ServicePtr svc,
                                   constant::TunnelPtr tunnel, Additions additions,
                                   clock::ClockPtr clock, std::function<bool()> closed) {
  const auto in_addr = pc->LocalAddr();
  const auto replies = std::make_shared<Replies>(pc);
  auto sweep = clock->Now();
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (closed()) co_return;
    if (!d) continue;
    if (const auto now = clock->Now(); now - sweep > std::chrono::seconds(30)) {
      svc->ExpireSessions(kUdpSessionTimeout);
      sweep = now;
    }
    auto in = svc->OpenPacket(d->data.Bytes(), d->addr);
    if (!in) continue;  // damaged, foreign, replayed or without an address: dropped
    auto key = constant::NewCustomAddr(std::string(constant::String(constant::Type::kShadowsocks)),
                                       HexId(in->session->client_id), d->addr);
    auto p = std::make_shared<Packet2022>(replies, svc, in->session, std::move(key), in_addr,
                                          std::move(d->data), in->payload_offset,
                                          in->payload_size);
    auto m = inbound::NewPacket(in->target, *p, constant::Type::kShadowsocks, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

// The UDP side of one address for the 2022 methods: sessions by client session id.
class UDPServer2022 : public std::enable_shared_from_this<UDPServer2022> {
 public:
  static Result<std::shared_ptr<UDPServer2022>> New(const Env& env,
                                                    const inbound::ListenConfig& lc,
                                                    const std::string& addr,
                                                    ss2022::ServicePtr svc,
                                                    constant::TunnelPtr tunnel,
                                                    Additions additions) {
    auto ex = env.workers->Next();
    auto pc = stream::ListenReusedUDP(lc, ex, addr);
    if (!pc) return Fail(pc.error());
    auto s = std::shared_ptr<UDPServer2022>(new UDPServer2022());
    s->pc_ = net::packet::NewEnhancePacketConn(*pc);
    s->raw_ = *pc;
    s->svc_ = std::move(svc);
    s->tunnel_ = std::move(tunnel);
    s->additions_ = std::move(additions);
    s->clock_ = env.clock;
    runtime::Spawn(ex, [self = s]() { return self->ReadLoop(); }, "shadowsocks 2022 udp read");
    return s;
  }
  net::NetAddrPtr LocalAddr() const { return raw_->LocalAddr(); }
  Status Close() {
    if (closed_.exchange(true)) return Ok();
    return stream::CloseOn(raw_->GetExecutor(), [&] { return raw_->Close(); });
  }

 private:
  UDPServer2022() = default;
  net::Task<void> ReadLoop() {
    std::weak_ptr<UDPServer2022> weak = weak_from_this();
    return ServeDatagrams2022(pc_, svc_, tunnel_, additions_, clock_, [weak] {
      auto self = weak.lock();
      return !self || self->closed_.load();
    });
  }

  net::PacketConnPtr raw_;
  net::PacketConnPtr pc_;
  ss2022::ServicePtr svc_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  clock::ClockPtr clock_;
  std::atomic<bool> closed_{false};
};

net::Task<void> HandleConn2022(net::ConnPtr conn, ss2022::ServicePtr svc, std::string obfs_mode,
                               bridge::ListenerHandlerPtr handler, Additions additions,
                               clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout,
                               Camouflage cam) {
  conn = co_await CamouflageFirst(std::move(conn), std::move(cam), additions, handshake_timeout);
  if (!conn) co_return;
  (void)conn->SetReadDeadline(clock->Now() + handshake_timeout);
  net::ConnPtr c = conn;
  if (obfs_mode == "http") c = std::make_shared<transport::simpleobfs::HTTPObfsServer>(c);
  if (obfs_mode == "tls") c = std::make_shared<transport::simpleobfs::TLSObfsServer>(c);
  auto acc = co_await svc->Handshake(c);
  if (!acc) {
    // Read on to the end (or the deadline) before closing: a close with unread bytes would tell
    // the client where the check failed.
    std::vector<uint8_t> sink(4096);
    while (co_await c->Read(sink)) {
    }
    (void)c->Close();
    co_return;
  }
  (void)conn->SetReadDeadline({});
  co_await handler->HandleSocket(acc->target, std::move(acc->conn), additions);
}

Status CheckServer(const config::ShadowsocksServer& cfg) {
  if (RouteMethod(cfg.cipher) == Route::kSs2022) {
    return ss2022::Method::Check(cfg.cipher, cfg.password);
  }
  auto c = PickFor(cfg);
  if (!c) return Fail(c.error());
  return Ok();
}

Result<std::shared_ptr<Listener>> Listener::New(const Env& env,
                                                const inbound::ListenConfig& lc,
                                                const config::ShadowsocksServer& cfg,
                                                constant::TunnelPtr tunnel, Additions additions,
                                                std::chrono::milliseconds handshake_timeout) {
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New({.tunnel = tunnel,
                                               .type = constant::Type::kShadowsocks,
                                               .additions = additions,
                                               .mux_option = cfg.mux_option,
                                               .clock = env.clock});
  if (!handler) return Fail(handler.error());
  const bool is2022 = RouteMethod(cfg.cipher) == Route::kSs2022;
  ss2022::ServicePtr svc;
  Result<core::CipherPtr> cipher = core::CipherPtr();
  if (is2022) {
    auto s = ss2022::Service::New(cfg.cipher, cfg.password, env.clock);
    if (!s) return Fail(s.error());
    svc = std::move(*s);
  } else {
    cipher = PickFor(cfg);
    if (!cipher) return Fail(cipher.error());
  }
  const auto layers = camouflage::SecurityLayers(cfg);
  if (auto st = stream::OneSecurityLayer(layers); !st) return Fail(st.error());
  auto built = camouflage::ForServer(cfg, layers, tunnel, env.clock);
  if (!built) return Fail(built.error());
  Camouflage stls = std::move(*built);
  std::string obfs;
  if (cfg.simple_obfs.enable) {
    if (cfg.simple_obfs.mode != "tls" && cfg.simple_obfs.mode != "http") {
      return Fail("unsupported simple obfs mode: " + cfg.simple_obfs.mode);
    }
    obfs = cfg.simple_obfs.mode;
  }
  std::shared_ptr<transport::kcptun::Server> kcptun;
  if (cfg.kcp_tun.enable) {
    kcptun = transport::kcptun::Server::New(cfg.kcp_tun.config, env.clock);
    if (auto st = kcptun->Supported(); !st) return Fail(st.error());
  }
  if (!is2022 && (*cipher)->kind() != core::Cipher::Kind::kAead) {
    log::Warnln("ShadowSocks method %s has no integrity protection: anyone on the path can alter "
                "the traffic",
                cfg.cipher);
  }

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(e);
  };
  const auto clock = env.clock;
  auto h = *handler;
  auto c = *cipher;
  // An explicit store keeps the LAN and skip-auth rules of the local ports out of the server.
  AuthServer acfg{.enable = true, .auth_store = auth::NilAuthStore()};
  for (const auto& piece : stream::SplitListen(cfg.listen)) {
    if (kcptun) {
      // KCP sessions on the UDP socket take the place of the TCP socket and of the datagram
      // service: each multiplexed stream is one Shadowsocks connection.
      auto ex = env.workers->Next();
      auto pc = stream::ListenReusedUDP(lc, ex, piece);
      if (!pc) return fail(pc.error());
      l->kcp_sockets_.push_back(*pc);
      transport::kcptun::Server::Handler serve =
          [c, svc, obfs, h, additions, clock, handshake_timeout, stls](net::ConnPtr conn) {
            if (svc) {
              return HandleConn2022(std::move(conn), svc, obfs, h, additions, clock,
                                    handshake_timeout, stls);
            }
            return HandleConn(std::move(conn), c, obfs, h, additions, clock, handshake_timeout,
                              stls);
          };
      const std::string at = (*pc)->LocalAddr()->String();
      runtime::Spawn(ex, [kcptun, pc = *pc, serve, at]() -> net::Task<void> {
        auto st = co_await kcptun->Serve(pc, serve);
        if (!st) log::Debugln("[ShadowSocks] kcptun on %s ended: %s", at, st.error().Text());
      }, "ss kcptun serve");
      continue;
    }
    if (cfg.udp && is2022) {
      auto u = UDPServer2022::New(env, lc, piece, svc, tunnel, additions);
      if (!u) return fail(u.error());
      l->udp2022_.push_back(*u);
    } else if (cfg.udp) {
      auto u = UDPServer::New(env, lc, piece, c, tunnel, additions);
      if (!u) return fail(u.error());
      l->udp_.push_back(*u);
    }
    acfg.listen = piece;
    auto s = stream::Listener::New(
        env, lc, acfg, tunnel, additions, "DEFAULT-SHADOWSOCKS",
        [c, svc, obfs, h, clock, handshake_timeout, stls](net::ConnPtr conn, constant::TunnelPtr,
                                                            auth::AuthStorePtr,
                                                            const Additions& adds) {
          if (svc) {
            return HandleConn2022(std::move(conn), svc, obfs, h, adds, clock, handshake_timeout,
                                  stls);
          }
          return HandleConn(std::move(conn), c, obfs, h, adds, clock, handshake_timeout, stls);
        });
    if (!s) return fail(s.error());
    l->listeners_.push_back(*s);
  }
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const {
  auto out = stream::AddrsOf(listeners_);
  for (const auto& u : udp_) out.push_back(u->LocalAddr());
  for (const auto& u : udp2022_) out.push_back(u->LocalAddr());
  for (const auto& pc : kcp_sockets_) out.push_back(pc->LocalAddr());
  return out;
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  Status last = stream::CloseAll(listeners_);
  for (auto& u : udp_) {
    if (auto st = u->Close(); !st) last = st;
  }
  for (auto& u : udp2022_) {
    if (auto st = u->Close(); !st) last = st;
  }
  // The kcptun listeners end when their socket's reading fails.
  for (const auto& pc : kcp_sockets_) {
    if (auto st = stream::CloseOn(pc->GetExecutor(), [pc] { return pc->Close(); }); !st) last = st;
  }
  return last;
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = common::convert::ParseUrl(text);
  if (!u) return Fail(u.error());
  SSURL out{.listen = u->host};
  if (u->user) {
    out.method = u->user->username;
    out.password = u->user->password;
  }
  return out;
}

}  // namespace orvane::listener::shadowsocks
