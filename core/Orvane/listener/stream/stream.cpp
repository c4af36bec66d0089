#include "listener/stream/stream.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/sockopt/sockopt.h"
#include "common/netip/netaddr.h"
#include "common/netip/netip.h"
#include "component/ca/ca.h"
#include "component/ech/keys.h"
#include "component/tls/client/server_tls.h"
#include "component/tls/tls.h"
#include "listener/reality/builder.h"
#include "log/log.h"

namespace orvane::listener {

ClientAuth ParseClientAuth(std::string_view word) {
  if (word == "request") return ClientAuth::kRequest;
  if (word == "require-any") return ClientAuth::kRequireAny;
  if (word == "verify-if-given") return ClientAuth::kVerifyIfGiven;
  if (word == "require-and-verify") return ClientAuth::kRequireAndVerify;
  return ClientAuth::kNone;
}

}  // namespace orvane::listener

namespace orvane::listener::stream {

Status CloseOn(const net::Executor& ex, const std::function<Status()>& close) {
  auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (!io || io->running_in_this_thread() || io->context().stopped()) return close();
  std::promise<Status> done;
  auto result = done.get_future();
  boost::asio::post(ex, [&] { done.set_value(close()); });
  return result.get();
}

namespace tls = component::tls;
namespace ca = component::ca;

Result<std::shared_ptr<const tls::ServerConfig>> BuildTLS(const AuthServer& cfg,
                                                           const constant::path::RecordPtr& paths,
                                                           const clock::ClockPtr& clock) {
  auto tc = std::make_shared<tls::ServerConfig>();
  tc->clock = clock;
  const bool has_cert = !cfg.certificate.empty() && !cfg.private_key.empty();
  if (has_cert) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.certificate, cfg.private_key, paths);
    if (!loader) return Fail(loader.error());
    tc->certificate = *loader;
    // Keys without a certificate are not read.
    if (auto st = component::ech::LoadECHKey(cfg.ech_key, *tc, paths); !st) return Fail(st.error());
  }
  ClientAuth mode = ParseClientAuth(cfg.client_auth_type);
  if (!cfg.client_auth_cert.empty() && mode == ClientAuth::kNone) {
    mode = ClientAuth::kRequireAndVerify;
  }
  if (mode == ClientAuth::kVerifyIfGiven || mode == ClientAuth::kRequireAndVerify) {
    auto pool = ca::LoadCertificates(cfg.client_auth_cert, paths);
    if (!pool) return Fail(pool.error());
    tc->client_cas = *pool;
  }
  tc->client_auth = static_cast<tls::ClientAuth>(mode);
  tc->next_protos = cfg.alpn;
  if (cfg.reality.On()) {
    if (has_cert) return Fail("certificate is unavailable in reality");
    if (mode != ClientAuth::kNone) return Fail("client-auth is unavailable in reality");
  }
  if (!has_cert) return std::shared_ptr<const tls::ServerConfig>();
  return std::shared_ptr<const tls::ServerConfig>(std::move(tc));
}

namespace {

// How long a client has for the REALITY handshake before its connection is closed.
constexpr std::chrono::seconds kRealityHandshakeTimeout{10};

Task<void> RunHandler(std::shared_ptr<const Handler> h, net::ConnPtr conn, constant::TunnelPtr tunnel,
                      auth::AuthStorePtr store, std::shared_ptr<const Additions> adds,
                      reality::BuilderPtr reality, clock::ClockPtr clock) {
  if (reality) {
    conn = co_await reality::Handshake(std::move(conn), std::move(reality), kRealityHandshakeTimeout);
    if (!conn) co_return;
  }
  (void)conn->SetReadDeadline(clock->Now() + kHandshakeTimeout);
  co_await (*h)(std::move(conn), std::move(tunnel), std::move(store), *adds);
}

// How long a client of a listener with ECH keys has to send its whole hello.
constexpr std::chrono::seconds kHelloTimeout{10};

// With ECH keys the TLS server is chosen at the client's hello, read in the connection's task.
Task<void> RunTLSHandler(tls::client::ServerTLSPtr tls, std::shared_ptr<const Handler> h,
                         net::ConnPtr raw, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                         std::shared_ptr<const Additions> adds, clock::ClockPtr clock) {
  auto conn = co_await tls->Accept(raw, kHelloTimeout);
  if (!conn) {
    (void)raw->Close();
    co_return;
  }
  (void)(*conn)->SetReadDeadline(clock->Now() + kHandshakeTimeout);
  co_await (*h)(std::move(*conn), std::move(tunnel), std::move(store), *adds);
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const Env& env,
                                                const adapter::inbound::ListenConfig& lc,
                                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                Additions additions,
                                                const std::string& default_in_name,
                                                Handler handler) {
  (void)clock::Require(env.clock, "stream listener");
  auto l = std::shared_ptr<Listener>(new Listener());
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(default_in_name),
                 adapter::inbound::WithSpecialRules("")};
    l->is_default_ = true;
  }
  l->env_ = env;
  l->ex_ = env.workers->Next();
  // Every other worker gets a socket of its own: each accepts and serves its own connections.
  std::vector<net::Executor> others;
  for (size_t i = 0; i < env.workers->Size(); i++) {
    auto ex = env.workers->At(i).GetExecutor();
    if (ex != l->ex_) others.push_back(ex);
  }
  auto sock = lc.ListenOn(l->ex_, "tcp", cfg.listen, others);
  if (!sock) return Fail(sock.error());
  l->listener_ = *sock;
  // Without a group (one worker, or the kernel would not make one) the connections are handed
  // to the workers in turn.
  bool own_worker = false;
  if (auto* t = dynamic_cast<net::TCPListener*>(l->listener_.get())) {
    auto group = t->TakeGroup();
    own_worker = !group.empty();
    for (size_t i = 0; i < group.size(); ++i) {
      l->siblings_.emplace_back(net::ListenerPtr(std::move(group[i])), others[i]);
    }
  }
  auto t = BuildTLS(cfg, env.paths, env.clock);
  if (!t) {
    (void)l->Close();
    return Fail(t.error());
  }
  if (*t) l->tls_ = std::make_shared<const tls::client::ServerTLS>(*t);
  if (cfg.reality.On()) {
    auto r = reality::Build(tunnel, cfg.reality, env.clock);
    if (!r) {
      (void)l->Close();
      return Fail(r.error());
    }
    l->reality_ = *r;
  }
  l->addr_ = cfg.listen;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::make_shared<const Additions>(std::move(additions));
  l->store_ = cfg.auth_store ? cfg.auth_store : env.default_auth_store;
  l->handler_ = std::make_shared<const Handler>(std::move(handler));
  runtime::Spawn(
      l->ex_, [self = l, sock = l->listener_, own_worker]() { return self->AcceptLoop(sock, own_worker); },
      "listener accept");
  for (auto& sib : l->siblings_) {
    runtime::Spawn(
        sib.second, [self = l, sock = sib.first]() { return self->AcceptLoop(sock, true); },
        "listener accept");
  }
  return l;
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  auto a = listener_->Addr();
  return a ? a->String() : std::string();
}

int Listener::NativeHandle() const {
  auto* t = dynamic_cast<net::TCPListener*>(listener_.get());
  return t ? t->NativeHandle() : -1;
}

Status Listener::Close() {
  // A listener whose socket failed to open has nothing to close.
  if (closed_.exchange(true) || !listener_) return Ok();
  for (auto& sib : siblings_) (void)CloseOn(sib.second, [&] { return sib.first->Close(); });
  return CloseOn(ex_, [&] { return listener_->Close(); });
}

Task<void> Listener::AcceptLoop(net::ListenerPtr sock, bool own_worker) {
  // Holds only a weak reference between accepts, so that dropping the listener closes it.
  std::weak_ptr<Listener> weak = weak_from_this();
  const net::Executor here = co_await net::asio::this_coro::executor;
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto self = weak.lock();
    if (!self || self->closed_.load()) co_return;
    auto target = own_worker ? here : self->env_.workers->Next();
    const clock::ClockPtr clock = self->env_.clock;
    self.reset();
    auto c = co_await sock->Accept(target);
    self = weak.lock();
    if (!self || self->closed_.load()) {
      if (c) (void)(*c)->Close();
      co_return;
    }
    if (!c) {
      pause = pause.count() == 0 ? kAcceptRetryFirst : std::min(pause * 2, kAcceptRetryMost);
      self.reset();
      (void)co_await clock->SleepUntil(clock->Now() + pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    net::ConnPtr conn = *c;
    auto store = self->store_;
    if (self->is_default_ || store == self->env_.default_auth_store) {
      if (!self->env_.settings->IsRemoteAddrDisAllowed(conn->RemoteAddr())) {
        (void)conn->Close();
        continue;
      }
      if (self->env_.settings->SkipAuthRemoteAddr(conn->RemoteAddr())) {
        store = auth::NilAuthStore();
      }
    }
    if (self->tls_ && self->tls_->ReadsHello()) {
      runtime::Spawn(target,
                     RunTLSHandler(self->tls_, self->handler_, std::move(conn), self->tunnel_,
                                   std::move(store), self->additions_, self->env_.clock),
                     "listener conn");
      continue;
    }
    if (self->tls_) conn = self->tls_->Wrap(conn);
    runtime::Spawn(target,
                   RunHandler(self->handler_, std::move(conn), self->tunnel_, std::move(store),
                              self->additions_, self->reality_, self->env_.clock),
                   "listener conn");
  }
}

std::vector<std::string> SplitListen(std::string_view listen) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = listen.find(',', start);
    out.emplace_back(listen.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                          : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::vector<net::NetAddrPtr> AddrsOf(const std::vector<ListenerPtr>& listeners) {
  std::vector<net::NetAddrPtr> out;
  for (const auto& s : listeners) {
    if (auto a = netip::ParseAddrPort(s->Address())) {
      out.push_back(std::make_shared<netip::SockAddr>("tcp", *a));
    }
  }
  return out;
}

Status CloseAll(const std::vector<ListenerPtr>& listeners) {
  Status last = Ok();
  for (const auto& s : listeners) {
    if (auto st = s->Close(); !st) last = st;
  }
  return last;
}

Status OneSecurityLayer(const std::vector<std::string>& layers) {
  if (layers.size() <= 1) return Ok();
  std::string joined;
  for (const auto& l : layers) joined += (joined.empty() ? "" : ", ") + l;
  return Fail("security modes are mutually exclusive: " + joined);
}

Result<net::PacketConnPtr> ListenReusedUDP(const adapter::inbound::ListenConfig& lc,
                                           const net::Executor& ex, const std::string& address) {
  auto pc = lc.ListenPacketOn(ex, "udp", address);
  if (!pc) return Fail(pc.error());
  if (auto st = sockopt::UDPReuseaddr(**pc); !st) {
    log::Warnln("Failed to Reuse UDP Address: %s", st.error().Text());
  }
  return pc;
}

std::vector<net::NetAddrPtr> PacketAddrsOf(const std::vector<net::PacketConnPtr>& sockets) {
  std::vector<net::NetAddrPtr> out;
  for (const auto& pc : sockets) out.push_back(pc->LocalAddr());
  return out;
}

Result<std::vector<ListenerPtr>> OpenAll(const Env& env, const adapter::inbound::ListenConfig& lc,
                                         AuthServer cfg, const std::vector<std::string>& addresses,
                                         const constant::TunnelPtr& tunnel,
                                         const Additions& additions,
                                         const std::string& default_in_name,
                                         const Handler& handler) {
  std::vector<ListenerPtr> out;
  for (const auto& address : addresses) {
    cfg.listen = address;
    auto s = Listener::New(env, lc, cfg, tunnel, additions, default_in_name, handler);
    if (!s) {
      (void)CloseAll(out);
      return Fail(s.error());
    }
    out.push_back(*s);
  }
  return out;
}

}  // namespace orvane::listener::stream
