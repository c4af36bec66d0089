/*
 * Carries TCP streams and UDP traffic to a proxy server through one shared anytls client. A dial
 * obtains the client from ClientHere, which creates it on first use, and asks it for a stream to
 * the target; the client calls back into DialCarrier for its TLS connections. UDP takes the same
 * path, but its stream is addressed to a special host and wrapped as a packet connection. The
 * mutex guards the client and the closed flag, so that Close and a first dial cannot cross.
 */
#include "adapter/outbound/anytls/anytls.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/packet/packet.h"
#include "constant/adapter_type.h"
#include "transport/uot/uot.h"

namespace orvane::adapter::outbound {

namespace at = transport::anytls;
using namespace std::chrono_literals;

namespace {
constexpr auto kCarrierDialTimeout = 10s;
}

const structure::Fields& AnyTLSOption::StructureFields() {
  using T = AnyTLSOption;
  // Built once, on the first call, and shared by every later one.
  static const structure::Fields f = {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
      structure::Field<&T::server>("Server", R"(proxy:"server")"),
      structure::Field<&T::port>("Port", R"(proxy:"port")"),
      structure::Field<&T::password>("Password", R"(proxy:"password")"),
      structure::Field<&T::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Field<&T::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&T::client_metadata>("ClientMetadata", R"(proxy:"client-metadata,omitempty")"),
      structure::Field<&T::idle_session_check_interval>(
          "IdleSessionCheckInterval", R"(proxy:"idle-session-check-interval,omitempty")"),
      structure::Field<&T::idle_session_timeout>("IdleSessionTimeout",
                                                 R"(proxy:"idle-session-timeout,omitempty")"),
      structure::Field<&T::min_idle_session>("MinIdleSession", R"(proxy:"min-idle-session,omitempty")"),
      structure::Field<&T::disable_reuse>("DisableReuse", R"(proxy:"disable-reuse,omitempty")"),
      structure::Embed<&T::tls>("TLSOptions"),
      structure::Embed<&T::security>("SecurityOptions"),
  };
  return f;
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "anytls outbound");
  std::string addr = ServerAddress(opt.server, opt.port);
  const auto& jls = opt.security.jls_opts;
  // Leaving both empty means jls is not in use; setting either one requires the other. A password
  // alone fails with "jls: username is required".
  if (!jls.username.empty() || !jls.password.empty()) {
    if (jls.username.empty()) return Fail(Error::New("jls: username is required"));
    if (jls.password.empty()) return Fail(Error::New("jls: password is required"));
  }
  stack::TransportOptions t;
  t.tls = opt.tls;
  t.security = opt.security;
  t.security.reality_opts = {};    // not offered by this type
  t.security.tlsmirror_opts = {};
  // The name presented in TLS is the configured sni, or the server field when sni is empty.
  // Building the stack here makes bad transport options fail at creation, not at the first dial.
  auto st = stack::Stack::Build(t,
                                {.subject = "anytls " + addr,
                                 .addr = addr,
                                 .tls = true,
                                 .server_name = opt.sni.empty() ? opt.server : opt.sni,
                                 .alpn = opt.security.alpn},
                                *env);
  if (!st) return Fail(st.error());
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kAnyTLS, opt.udp);
  // A separate copy, because opt is moved in the call below and the order in which arguments are
  // evaluated is not fixed. The base is likewise built before that move.
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<AnyTLS>(basic, std::move(base), std::move(env), std::move(opt),
                                      std::move(*st));
}

// Null before the first dial and again after Close.
transport::anytls::ClientPtr AnyTLS::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

// The client is created on the executor of whichever dial comes first, and later callers share it
// even from another executor. Checking closed_ under the same lock that Close takes ensures that
// no client is created afterwards.
Result<at::ClientPtr> AnyTLS::ClientHere(const net::Executor& ex) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(net::ErrClosedPipe());
  if (!client_) {
    // This object owns the client and the client owns the callback, so a strong pointer in the
    // callback would form a cycle and neither would be freed.
    std::weak_ptr<AnyTLS> weak = std::static_pointer_cast<AnyTLS>(shared_from_this());
    client_ = at::Client::New(
        ex, {.password = option_.password,
             .client_metadata = option_.client_metadata,
             .idle_check_interval = std::chrono::seconds(option_.idle_session_check_interval),
             .idle_timeout = std::chrono::seconds(option_.idle_session_timeout),
             .min_idle_session = option_.min_idle_session,
             .disable_reuse = option_.disable_reuse,
             .clock = Env().Clock(),
             .dial_tls = [weak]() -> Task<Result<net::ConnPtr>> {
               auto self = weak.lock();
               if (!self) co_return Fail(net::ErrClosedPipe());
               co_return co_await self->DialCarrier();
             }});
  }
  return client_;
}

Task<Result<net::ConnPtr>> AnyTLS::DialCarrier() {
  // Holds the outbound alive while the coroutine is suspended.
  auto self = Self();
  co_return co_await stack::DialPooledCarrier(*this, *stack_, kCarrierDialTimeout);
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(const context::Context& ctx,
                                                    const constant::Metadata& m) {
  auto self = Self();
  auto client = ClientHere(co_await boost::asio::this_coro::executor);
  if (!client) co_return Fail(client.error());
  auto target = SerializesSocksAddr(m);
  if (!target) co_return Fail(target.error());
  // The session's carrier is dialled under the session's own limit; this dial gives up at its
  // caller's deadline all the same.
  auto open = [](at::ClientPtr c, netip::SocksAddr dest) -> Task<Result<net::ConnPtr>> {
    // The lambda captures nothing and takes the client and target by value, so the coroutine owns
    // what it uses even if it outlives the wait on it.
    co_return co_await c->CreateProxy(std::move(dest));
  };
  auto s = co_await stack::AwaitWithin(ctx, open(*client, netip::SocksAddr(std::move(*target))));
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  auto self = Self();
  // Resolution works on a copy, since the caller's record is const. The destination is later read
  // from this copy through UDPAddr.
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto client = ClientHere(co_await boost::asio::this_coro::executor);
  if (!client) co_return Fail(client.error());
  constant::Metadata carrier;
  // The stream is opened to this host, not to the real destination, which is handed to
  // NewClientConn instead. Both calls pass version 2; keep them equal.
  carrier.host = std::string(transport::uot::MagicHost(2));
  carrier.dst_port = 0;
  auto target = SerializesSocksAddr(carrier);
  if (!target) co_return Fail(target.error());
  auto s = co_await (*client)->CreateProxy(netip::SocksAddr(std::move(*target)));
  if (!s) co_return Fail(s.error());
  auto pc = transport::uot::NewClientConn(std::move(*s), 2, meta.UDPAddr());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), self);
}

Status AnyTLS::Close() {
  at::ClientPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The client is taken out under the lock but closed after its release, so closing it never
    // runs with mu_ held. A second Close finds a null pointer and returns Ok.
    c = std::move(client_);
  }
  if (c) (void)c->Close();
  return Ok();
}

void RegisterAnyTLS(Registry& r) { r.Register("anytls", Kind<AnyTLSOption>(NewAnyTLS)); }

}  // namespace orvane::adapter::outbound
