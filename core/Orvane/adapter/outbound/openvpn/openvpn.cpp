/*
 * Brings up an OpenVPN tunnel on demand and opens TCP connections and UDP sockets on a user-space
 * IP stack behind it. Dialling, listening and UDP resolving first pass through Run, which returns
 * the live tunnel or waits for the one start in progress. That start connects, shakes hands,
 * builds the stack, publishes the tunnel and spawns the loops that move packets between stack and
 * client. When a loop fails, the tunnel is closed and dropped, and the next Run starts another.
 * mu_ guards the tunnel, the pending start, the closed flag, the start count and the resolver.
 */
#include "adapter/outbound/openvpn/openvpn.h"

#include <boost/asio/this_coro.hpp>

#include "common/runtime/runtime.h"
#include "constant/adapter_type.h"
#include "log/log.h"

namespace orvane::adapter::outbound {

namespace asio = boost::asio;
namespace ovpn = transport::openvpn;
namespace ipstack = component::ipstack;

namespace {

// Joins the String() forms with single spaces inside brackets: elements a and b give "[a b]", and
// an empty vector gives "[]".
template <class T>
std::string List(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back(' ');
    s.append(v[i].String());
  }
  s.push_back(']');
  return s;
}

// Only the prefixes are used; the pushed routes, DNS servers and gateway flags are reported.
void LogHandshake(const std::string& name, const ovpn::PushReply& p) {
  log::Debugln("[OpenVPN](%s) handshake complete: prefixes=%s routes=%s peer-id=%d dns=%s redirect=%t block-ipv6=%t",
               name, List(p.prefixes), List(p.routes), p.peer_id, List(p.dns), p.redirect,
               p.block_ipv6);
}

}  // namespace

// Pairs each option member with its configuration key, which may be spelled differently, as
// tls_auth is with "tls-auth". The table is built once, on the first call.
const structure::Fields& OpenVPNOption::StructureFields() {
  using S = OpenVPNOption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::server>("Server", R"(proxy:"server")"),
      structure::Field<&S::port>("Port", R"(proxy:"port")"),
      structure::Field<&S::proto>("Proto", R"(proxy:"proto,omitempty")"),
      structure::Field<&S::dev>("Dev", R"(proxy:"dev,omitempty")"),
      structure::Field<&S::cipher>("Cipher", R"(proxy:"cipher,omitempty")"),
      structure::Field<&S::data_ciphers>("DataCiphers", R"(proxy:"data-ciphers,omitempty")"),
      structure::Field<&S::data_ciphers_fallback>("DataCiphersFallback",
                                                  R"(proxy:"data-ciphers-fallback,omitempty")"),
      structure::Field<&S::auth>("Auth", R"(proxy:"auth,omitempty")"),
      structure::Field<&S::comp_lzo>("CompLZO", R"(proxy:"comp-lzo,omitempty")"),
      structure::Field<&S::ca>("CA", R"(proxy:"ca")"),
      structure::Field<&S::cert>("Cert", R"(proxy:"cert,omitempty")"),
      structure::Field<&S::key>("Key", R"(proxy:"key,omitempty")"),
      structure::Field<&S::tls_auth>("TLSAuth", R"(proxy:"tls-auth,omitempty")"),
      structure::Field<&S::key_direction>("KeyDirection", R"(proxy:"key-direction,omitempty")"),
      structure::Field<&S::tls_crypt>("TLSCrypt", R"(proxy:"tls-crypt,omitempty")"),
      structure::Field<&S::tls_crypt_v2>("TLSCryptV2", R"(proxy:"tls-crypt-v2,omitempty")"),
      structure::Field<&S::username>("Username", R"(proxy:"username,omitempty")"),
      structure::Field<&S::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&S::peer_info>("PeerInfo", R"(proxy:"peer-info,omitempty")"),
      structure::Field<&S::verify_x509_name>("VerifyX509Name", R"(proxy:"verify-x509-name,omitempty")"),
      structure::Field<&S::ping>("Ping", R"(proxy:"ping,omitempty")"),
      structure::Field<&S::ping_restart>("PingRestart", R"(proxy:"ping-restart,omitempty")"),
      structure::Field<&S::tran_window>("TranWindow", R"(proxy:"tran-window,omitempty")"),
      structure::Field<&S::handshake_timeout>("HandshakeTimeout", R"(proxy:"handshake-timeout,omitempty")"),
      structure::Field<&S::mtu>("MTU", R"(proxy:"mtu,omitempty")"),
      structure::Field<&S::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::remote_dns_resolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
      structure::Field<&S::dns>("Dns", R"(proxy:"dns,omitempty")"),
      structure::Field<&S::ip_stack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
  };
  return f;
}

// Checks the options, copies them into the client configuration and makes the outbound. Nothing is
// dialled here: the first Run does that, so an unreachable server shows up only on first use.
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "openvpn outbound");
  if (opt.handshake_timeout < 0) return Fail("openvpn handshake timeout must be non-negative");
  ovpn::ClientConfig cfg;
  // tran_window is optional, so an explicit 0 differs from an absent value; transition_window_set
  // carries that difference into the configuration.
  if (opt.tran_window) {
    if (*opt.tran_window < 0) return Fail("openvpn tran-window must be non-negative");
    // 9223372036 is the largest whole number of seconds that a signed 64-bit count of nanoseconds
    // can hold, since 2^63 - 1 ns is about 9223372036.85 s.
    if (*opt.tran_window > 9223372036) return Fail("openvpn tran-window is too large");
    cfg.transition_window = std::chrono::seconds(*opt.tran_window);
    cfg.transition_window_set = true;
  }
  // Zero is allowed and means that MakeTunnel takes 1500.
  if (opt.mtu < 0 || opt.mtu > 65535) return Fail("openvpn mtu out of range");
  opt.ip_stack.Normalize();
  if (auto s = opt.ip_stack.Validate(); !s) return Fail(s.error());
  cfg.remote_host = opt.server;
  cfg.remote_port = static_cast<uint16_t>(opt.port);
  cfg.proto = opt.proto;
  cfg.dev = opt.dev;
  cfg.cipher = opt.cipher;
  cfg.data_ciphers = opt.data_ciphers;
  cfg.fallback_cipher = opt.data_ciphers_fallback;
  cfg.auth = opt.auth;
  cfg.comp_lzo = opt.comp_lzo;
  cfg.ca = opt.ca;
  cfg.cert = opt.cert;
  cfg.key = opt.key;
  cfg.tls_auth = opt.tls_auth;
  cfg.tls_crypt = opt.tls_crypt;
  cfg.tls_crypt_v2 = opt.tls_crypt_v2;
  cfg.key_direction = opt.key_direction;
  cfg.username = opt.username;
  cfg.password = opt.password;
  cfg.peer_info = opt.peer_info;
  cfg.verify_x509_name = opt.verify_x509_name;
  cfg.ping_interval = std::chrono::seconds(opt.ping);
  cfg.ping_restart = std::chrono::seconds(opt.ping_restart);
  // Prepare gets the finished configuration, so a new field has to be copied above this line.
  if (auto s = cfg.Prepare(); !s) return Fail(s.error());
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, cfg.RemoteAddress(),
                                       constant::AdapterType::kOpenVPN, true);
  std::vector<dns::NameServer> servers;
  // The dns list is parsed only with remote_dns_resolve set. Otherwise servers stays empty, which
  // later tells Start to make no resolver of its own.
  if (opt.remote_dns_resolve && !opt.dns.empty()) {
    auto parsed = ParseRemoteDNS(opt.dns);
    if (!parsed) return Fail(parsed.error());
    servers = std::move(*parsed);
  }
  // A separate copy, because opt itself is moved into the outbound in the same call.
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<OpenVPN>(basic, std::move(base), std::move(env), std::move(opt),
                                           std::move(cfg));
  out->dns_ = std::move(servers);
  return out;
}

// Null until a start has succeeded, and for good when no remote DNS servers are configured. The
// resolver outlives a dropped tunnel and is kept for the next one.
dns::ResolverPtr OpenVPN::OwnResolver() const {
  std::lock_guard lk(mu_);
  return resolver_.dns;
}

dialer::ResolverPtr OpenVPN::OwnDialResolver() const {
  std::lock_guard lk(mu_);
  return resolver_.for_dial;
}

// Counts the tunnels that were published; failed starts and starts overtaken by Close do not
// count.
int OpenVPN::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

// Takes the tunnel out under the lock and closes it after releasing mu_. With no tunnel there is
// nothing to close here: a start still in progress sees closed_ when it finishes and closes its
// own tunnel. The returned status is the stack's; the client's is dropped.
Status OpenVPN::Close() {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = std::move(tunnel_);
  }
  if (!t) return Ok();
  (void)t->client->Close();
  return t->stack->Close();
}

// Callers that arrive during a start share one Pending, so ten simultaneous dials on a cold
// outbound make one handshake. After a failed start pending_ is empty again, and the next call
// makes a new attempt.
Task<Result<std::shared_ptr<OpenVPN::Tunnel>>> OpenVPN::Run(const context::Context& ctx) {
  std::shared_ptr<Pending> pending;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(context::Canceled());
    if (tunnel_) co_return tunnel_;
    if (!pending_) {
      pending_ = std::make_shared<Pending>();
      start = true;
    }
    pending = pending_;
  }
  // The start is spawned after the lock is released, so mu_ is never held across a co_await. It
  // runs on the first caller's executor.
  if (start) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, Start(pending), "openvpn start");
  }
  // ctx bounds only this caller's wait. The start has its own deadline and goes on for the other
  // waiters when one gives up.
  auto r = co_await context::Run(ctx, pending->Wait());
  if (!r) co_return Fail(r.error());
  if (r->err) co_return Fail(r->err);
  co_return r->tunnel;
}

// Runs one attempt to its end and gives the outcome to everyone who waits on pending.
Task<void> OpenVPN::Start(std::shared_ptr<Pending> pending) {
  // Keeps the outbound alive across the awaits below, even when its last outside owner lets go.
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  // One limit covers connecting, name lookup and handshake together: with handshake-timeout 10, a
  // connect of 7 s leaves 3 s for the handshake. Zero selects kOpenVPNStartLimit.
  const clock::Duration limit = option_.handshake_timeout > 0
                                    ? clock::Duration(std::chrono::seconds(option_.handshake_timeout))
                                    : kOpenVPNStartLimit;
  auto [ctx, cancel] = context::WithTimeout(context::WithClock(context::Background(), Env().Clock()), limit);
  Attempt a;
  auto t = co_await StartHere(ctx);
  cancel();
  if (t) {
    a.tunnel = *t;
  } else {
    a.err = t.error();
  }
  bool closed = false;
  {
    // Clearing pending_, reading closed_ and publishing the tunnel form one locked step. A Run
    // call therefore sees the pending start, the tunnel or neither, and Close cannot slip between
    // the check and the publishing.
    std::lock_guard lk(mu_);
    pending_.reset();
    closed = closed_;
    if (a.tunnel && !closed) {
      tunnel_ = a.tunnel;
      ++starts_;
      // Made by the first successful start and kept by later ones. It gets a weak pointer, since a
      // strong one held by a member of this object could keep the outbound alive for ever.
      if (!dns_.empty() && !resolver_.dns)
        resolver_ = NewRemoteResolver(dns_, weak_from_this(), a.tunnel->ipv6, env_);
    }
  }
  // Close came during the start and found no tunnel to take, so the new one is closed here and the
  // waiters get Canceled.
  if (a.tunnel && closed) {
    (void)a.tunnel->client->Close();
    (void)a.tunnel->stack->Close();
    a.tunnel.reset();
    a.err = context::Canceled();
  }
  // The loops are spawned before the waiters wake, so a caller's first packets find them already
  // under way or queued.
  if (a.tunnel) StartLoops(a.tunnel);
  pending->Set(std::move(a));
}

// Ownership moves step by step, and so does the cleanup on failure: io is closed here while no
// client exists, the client once it does, and MakeTunnel takes care of the client after the
// handshake.
Task<Result<std::shared_ptr<OpenVPN::Tunnel>>> OpenVPN::StartHere(const context::Context& ctx) {
  ovpn::PacketIOPtr io;
  if (config_.proto == "tcp") {
    auto dest = netip::Destination::Parse(Addr());
    if (!dest) co_return Fail(Errorf("connect OpenVPN server: %w", dest.error()));
    auto c = co_await GetDialer()->DialContext(ctx, "tcp", *dest);
    if (!c) co_return Fail(Errorf("connect OpenVPN server: %w", c.error()));
    io = ovpn::NewStreamPacketIO(*c);
  } else if (config_.proto == "udp") {
    // The server name is resolved first, because the datagram socket is opened for a known address
    // and the packet layer sends to that same address.
    auto server = co_await ResolveUDPAddr(ctx, Env(), Addr(), Prefer());
    if (!server) co_return Fail(Errorf("connect OpenVPN server: %w", server.error()));
    auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
    if (!pc) co_return Fail(Errorf("connect OpenVPN server: %w", pc.error()));
    io = ovpn::NewDatagramPacketIO(*pc, *server);
  } else {
    co_return Fail(Errorf("unsupported openvpn proto %q", config_.proto));
  }
  auto client = ovpn::Client::New(config_, io, Env().Clock());
  if (!client) {
    (void)io->Close();
    co_return Fail(client.error());
  }
  auto push = co_await (*client)->Handshake(ctx);
  if (!push) {
    (void)(*client)->Close();
    co_return Fail(Errorf("make OpenVPN handshake: %w", push.error()));
  }
  co_return MakeTunnel(*client, *push);
}

// Builds the stack from the pushed prefixes, on the client's executor. If the stack cannot be
// made, the client is closed here, so the caller has nothing left to clean up.
Result<std::shared_ptr<OpenVPN::Tunnel>> OpenVPN::MakeTunnel(const ovpn::ClientPtr& client,
                                                              const ovpn::PushReply& push) {
  LogHandshake(Name(), push);
  ipstack::Options so;
  so.local_prefixes = push.prefixes;
  so.mtu = option_.mtu > 0 ? static_cast<uint32_t>(option_.mtu) : 1500;
  so.clock = Env().Clock();
  so.congestion = ipstack::CongestionFor(option_.ip_stack.mode, option_.ip_stack.congestion_controller);
  // Each packet towards the server costs a datagram, a seal and the server's per-packet work:
  // in-order data is acknowledged every eight segments, or 2 ms after the first unacknowledged.
  so.delayed_ack = std::chrono::milliseconds(2);
  so.delayed_ack_segments = 8;
  auto stack = ipstack::Stack::New(client->GetExecutor(), so);
  if (!stack) {
    (void)client->Close();
    return Fail(Errorf("create OpenVPN stack device: %w", stack.error()));
  }
  auto t = std::make_shared<Tunnel>();
  t->client = client;
  t->stack = *stack;
  t->ipv6 = AnyIPv6(push.prefixes);
  return t;
}

// Closes both ends, which is what wakes the loop still waiting on the other side. tunnel_ is
// cleared only while it still holds t, after which Run may start a new tunnel.
void OpenVPN::Stop(const std::shared_ptr<Tunnel>& t) {
  (void)t->client->Close();
  (void)t->stack->Close();
  std::lock_guard lk(mu_);
  if (tunnel_ == t) tunnel_.reset();
}

// Spawns the two packet loops and, when configured, the ping and restart timers. They all share
// one stop function, so whichever ends first takes the others down.
void OpenVPN::StartLoops(const std::shared_ptr<Tunnel>& t) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  const auto ex = t->client->GetExecutor();
  auto made = context::WithCancel(context::WithClock(context::Background(), Env().Clock()));
  context::Context tctx = made.first;
  context::CancelFunc tcancel = made.second;
  // The loops hold stop, and stop holds self and t, so outbound and tunnel live until the last
  // loop has ended.
  auto stop = std::make_shared<std::function<void()>>();
  auto once = std::make_shared<std::once_flag>();
  *stop = [self, t, once, tcancel]() {
    // Several loops may call stop for the same failure, as closing one side makes the other fail
    // too; the flag lets the teardown run once. tcancel ends the timers, and Stop ends the packet
    // loops.
    std::call_once(*once, [&] {
      tcancel();
      self->Stop(t);
    });
  };
  const std::string name = Name();
  // The loop lambdas capture nothing and take what they need as parameters. Parameters are copied
  // into the coroutine frame, whereas captures would sit in a closure that is gone when StartLoops
  // returns.
  auto uplink = [](std::shared_ptr<Tunnel> t, std::shared_ptr<std::function<void()>> stop,
                   std::string name) -> Task<void> {
    const size_t batch = ipstack::Stack::BatchSize();
    std::vector<std::vector<uint8_t>> store(batch, std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> bufs;
    // The spans point into store, so its vectors must not be resized while the loop runs.
    for (auto& b : store) bufs.emplace_back(b);
    std::vector<size_t> sizes(batch);
    std::vector<std::span<const uint8_t>> packets;
    while (true) {
      auto n = co_await t->stack->Read(bufs, sizes, 0);
      if (!n) {
        // A closed client or stack is the normal end after Close or stop and is not logged.
        if (!t->client->IsClosed() && n.error() != ipstack::ErrFileClosed())
          log::Errorln("[OpenVPN](%s) error reading from stack device: %v", name, n.error().Text());
        break;
      }
      packets.clear();
      // Each view covers only the bytes read: two packets of 60 and 1500 bytes give the first 60
      // bytes of store[0] and the first 1500 of store[1]. The write is awaited before the next
      // Read reuses the buffers.
      for (size_t i = 0; i < *n; ++i) packets.emplace_back(store[i].data(), sizes[i]);
      auto s = co_await t->client->WriteIPPackets(packets);
      if (!s) {
        if (s.error() != net::ErrClosed())
          log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %v", name, s.error().Text());
        break;
      }
    }
    (*stop)();
  };
  auto downlink = [](std::shared_ptr<Tunnel> t, std::shared_ptr<std::function<void()>> stop,
                     std::string name) -> Task<void> {
    while (true) {
      auto p = co_await t->client->ReadIPPacket();
      if (!p) {
        // With the stack already closed the teardown is under way, so the failed read is expected.
        if (!t->stack->Closed())
          log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %v", name, p.error().Text());
        break;
      }
      t->stack->Input(*p);
    }
    (*stop)();
  };
  runtime::Spawn(ex, uplink(t, stop, name), "openvpn uplink");
  runtime::Spawn(ex, downlink(t, stop, name), "openvpn downlink");
  const auto ping = std::chrono::seconds(option_.ping);
  if (ping.count() > 0) {
    auto keepalive = [](std::shared_ptr<Tunnel> t, std::shared_ptr<std::function<void()>> stop,
                        context::Context ctx, clock::ClockPtr clock, std::chrono::seconds ping,
                        std::string name) -> Task<void> {
      // tick may capture, because it lives in the keepalive frame, which stays suspended in Every
      // until the timer ends.
      auto tick = [t, ping, name, stop]() -> Task<void> {
        // Traffic sent within the interval stands in for a ping. With ping 10, a tick 7 s after
        // the last send does nothing, and the next one, at 17 s, sends a ping.
        if (t->client->SinceSend() < ping) co_return;
        if (auto s = co_await t->client->WritePing(); !s) {
          if (s.error() != net::ErrClosed())
            log::Warnln("[OpenVPN](%s) error writing ping packet: %v", name, s.error().Text());
          (*stop)();
        }
      };
      co_await context::Every(clock, ctx, ping, tick);
    };
    runtime::Spawn(ex, keepalive(t, stop, tctx, Env().Clock(), ping, name), "openvpn ping");
  }
  const auto restart = std::chrono::seconds(option_.ping_restart);
  // Zero turns the watchdog off, and silence from the server then never ends the tunnel by itself.
  if (restart.count() > 0) {
    auto watchdog = [](std::shared_ptr<Tunnel> t, std::shared_ptr<std::function<void()>> stop,
                       context::Context ctx, clock::ClockPtr clock, std::chrono::seconds restart,
                       std::string name) -> Task<void> {
      auto tick = [t, restart, name, stop]() -> Task<void> {
        // Idle time is checked once per restart interval, so the silence can last nearly twice
        // that long. With 60, a tick at 59 s passes and the next, at 119 s, stops the tunnel.
        const auto idle = t->client->SinceReceive();
        if (idle < restart) co_return;
        log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %ds", name,
                    std::chrono::duration_cast<std::chrono::seconds>(idle).count());
        (*stop)();
        co_return;
      };
      co_await context::Every(clock, ctx, restart, tick);
    };
    runtime::Spawn(ex, watchdog(t, stop, tctx, Env().Clock(), restart, name), "openvpn ping-restart");
  }
}

Task<Result<constant::ConnPtr>> OpenVPN::DialContext(const context::Context& ctx,
                                                     const constant::Metadata& m) {
  // Run comes first because the outbound's own resolver exists only after a successful start.
  auto t = co_await Run(ctx);
  if (!t) co_return Fail(t.error());
  netip::Addr ip = m.dst_ip;
  auto own = OwnDialResolver();
  // A host name is resolved again when the outbound has its own resolver, even if the metadata
  // already carries an address. Without one, a valid dst_ip is used as it is, and the default
  // resolver serves only when there is none.
  if (!m.host.empty() && (!ip.IsValid() || own)) {
    if (!own) own = Env().default_resolver;
    auto got = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), own);
    if (!got) co_return Fail(got.error());
    ip = *got;
  }
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the stack dials it as IPv4.
  auto c = co_await context::Run(ctx, (*t)->stack->DialTCP(netip::AddrPort(ip.Unmap(), m.dst_port)));
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(const context::Context& ctx,
                                                                   const constant::Metadata& m) {
  auto t = co_await Run(ctx);
  if (!t) co_return Fail(t.error());
  constant::Metadata meta = m;
  // ResolveFor is called directly, as the tunnel is already up; it fills in the copy, since m is
  // const.
  if (auto s = co_await ResolveFor(ctx, meta); !s) co_return Fail(s.error());
  // The address family of the resolved destination decides whether the socket is IPv6 or IPv4; a
  // mapped address counts as IPv4.
  auto pc = (*t)->stack->ListenUDP(meta.dst_ip.Unmap().Is6() ? 6 : 4);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), Self());
}

// Applies the resolver choice of DialContext and writes the result into m. It does not start the
// tunnel, so callers go through Run first. m stays unchanged when there is no host, when its
// address already serves, or when the lookup fails.
Task<Status> OpenVPN::ResolveFor(const context::Context& ctx, constant::Metadata& m) {
  auto own = OwnDialResolver();
  if (m.host.empty() || (m.dst_ip.IsValid() && !own)) co_return Ok();
  if (!own) own = Env().default_resolver;
  auto ip = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), own);
  if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
  m.dst_ip = *ip;
  co_return Ok();
}

Task<Status> OpenVPN::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  auto t = co_await Run(ctx);
  if (!t) co_return Fail(t.error());
  co_return co_await ResolveFor(ctx, m);
}

void RegisterOpenVPN(Registry& r) { r.Register("openvpn", Kind<OpenVPNOption>(NewOpenVPN)); }

}  // namespace orvane::adapter::outbound
