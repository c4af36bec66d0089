/*
 * Runs a Tailscale node inside the process and sends TCP dials, UDP sockets and DNS queries
 * through it. NewTailscale builds the outbound, gives the node hooks for its own traffic, and
 * registers a DNS transport where the environment has a registry. The node starts lazily: the
 * first dial, listen or query goes through EnsureStarted, which shares one RunStart among its
 * callers and then waits for the backend's first real state. WatchBackendState reports that state
 * and later applies a named exit node. Close and RunStart share flags under mu_ to agree on which
 * of them closes the node, while ctx_ ends the background work.
 */
#include "adapter/outbound/tailscale/tailscale.h"

#include <boost/asio/this_coro.hpp>

#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "constant/adapter_type.h"
#include "constant/version.h"
#include "dns/msg/msg.h"
#include "log/log.h"

namespace orvane::adapter::outbound {

namespace asio = boost::asio;

// One static instance, so RegisterTailscale can recognise it with Is and prefix the proxy type.
const Error& ErrTailscaleNodeNotAvailable() {
  static const Error e = Error::New("the Tailscale node is not available in this build");
  return e;
}

// Given by Start when Close came before any start, and by the DNS transport once its outbound is
// gone.
const Error& ErrTailscaleClosed() {
  static const Error e = Error::New("tailscale outbound closed");
  return e;
}

// Only the ends are trimmed: " 1.2.3\n" becomes "1.2.3-" followed by the engine's name, "-" and
// its version.
std::string TailscaleReportedVersion(std::string_view library_version) {
  const std::string_view v = strings::Trim(library_version, " \t\r\n");
  return std::string(v) + "-" + std::string(constant::kName) + "-" + std::string(constant::kVersion);
}

// Either hook may be unset; calling an empty std::function would throw, so each is tested first.
void InitTailscaleLibrary(const TailscaleLibrary& lib) {
  if (lib.set_reported_version) lib.set_reported_version(TailscaleReportedVersion(lib.version));
  if (lib.set_log_upload_disabled) lib.set_log_upload_disabled("true");
}

// Ties each configuration key to its member. accept-routes and exit-node-allow-lan-access are
// optional values, so a key left out stays distinct from an explicit false, and
// BuildTailscaleMaskedPrefs then leaves that preference untouched.
const structure::Fields& TailscaleOption::StructureFields() {
  using S = TailscaleOption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::hostname>("Hostname", R"(proxy:"hostname,omitempty")"),
      structure::Field<&S::auth_key>("AuthKey", R"(proxy:"auth-key,omitempty")"),
      structure::Field<&S::control_url>("ControlURL", R"(proxy:"control-url,omitempty")"),
      structure::Field<&S::state_dir>("StateDir", R"(proxy:"state-dir,omitempty")"),
      structure::Field<&S::ephemeral>("Ephemeral", R"(proxy:"ephemeral,omitempty")"),
      structure::Field<&S::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::accept_routes>("AcceptRoutes", R"(proxy:"accept-routes,omitempty")"),
      structure::Field<&S::exit_node>("ExitNode", R"(proxy:"exit-node,omitempty")"),
      structure::Field<&S::exit_node_allow_lan_access>("ExitNodeAllowLANAccess",
                                                       R"(proxy:"exit-node-allow-lan-access,omitempty")"),
  };
  return f;
}

namespace {

constexpr std::string_view kAutoPrefix = "auto:";

// The size test wants text after the prefix: "auto:any" is automatic, while a bare "auto:" is not
// and is handled as a node name.
bool IsAutoExitNode(const std::string& e) { return e.size() > kAutoPrefix.size() && e.starts_with(kAutoPrefix); }

// Text for the "err: %v" log fields, with "<nil>" standing for success.
std::string ErrText(const Error& e) { return e ? e.Text() : "<nil>"; }

// The node's own traffic goes out through the outbound's dialer (a dialer-proxy, an interface, a
// routing mark), each step logged.
Task<Result<net::ConnPtr>> SystemDial(constant::DialerPtr d, std::string name, context::Context ctx,
                                      std::string network, std::string address) {
  // The parameters are taken by value because this is a coroutine: the hook's reference arguments
  // may be gone by the time it resumes, but the copies live in its frame.
  log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", name, network, address);
  Result<net::ConnPtr> r = Fail(Error::New("no dialer"));
  // A malformed address keeps its parse error and no dial is tried; with a good address but no
  // dialer, the initial "no dialer" error stands.
  if (auto dest = netip::Destination::Parse(address); !dest) {
    r = Fail(dest.error());
  } else if (d) {
    r = co_await d->DialContext(ctx, network, *dest);
  }
  log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %v", name, network, address,
               ErrText(r ? Error() : r.error()));
  co_return r;
}

// Counterpart of SystemDial for packet sockets. The address goes to the dialer as text, without a
// parse here, and the remote address passed along is an empty one.
Task<Result<net::PacketConnPtr>> SystemListen(constant::DialerPtr d, std::string name, context::Context ctx,
                                              std::string network, std::string address) {
  log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", name, network, address);
  Result<net::PacketConnPtr> r = Fail(Error::New("no dialer"));
  if (d) r = co_await d->ListenPacket(ctx, network, address, netip::AddrPort());
  log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %v", name, network, address,
               ErrText(r ? Error() : r.error()));
  co_return r;
}

std::string AddrList(const std::vector<netip::Addr>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) s.push_back(' ');
    s += ips[i].String();
  }
  return s + "]";
}

// Answers the node's own lookups with the engine's resolver for proxy servers, not with resolver_,
// whose queries need this same node to be started already.
Task<Result<std::vector<netip::Addr>>> LookupHook(dialer::ResolverPtr r, std::string name, context::Context ctx,
                                                  std::string host) {
  log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", name, host);
  Result<std::vector<netip::Addr>> ips = Fail(Error::New("no resolver for proxy servers"));
  if (r) ips = co_await r->LookupIP(ctx, host, dialer::Family::kAll);
  log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: %v, err: %v", name, host,
               AddrList(ips ? *ips : std::vector<netip::Addr>{}), ErrText(ips ? Error() : ips.error()));
  co_return ips;
}

// The connect of a dial through the node: from the node's address of the destination's family.
Task<Result<net::ConnPtr>> NetstackDial(TailscaleNetstackPtr ns, TailscaleNode::Addrs ips, context::Context ctx,
                                        netip::Destination dest) {
  // The destination must already be an address with a port; a host name fails the parse.
  // DialContext gives its dialer resolver_ so that names are resolved before this point.
  auto remote = netip::ParseAddrPort(dest.String());
  if (!remote) co_return Fail(remote.error());
  const netip::Addr local = remote->addr().Unmap().Is6() ? ips.v6 : ips.v4;
  co_return co_await ns->DialTCP(ctx, netip::AddrPort(local, 0), *remote);
}

}  // namespace

// True only for an exit node given by name or address, which has to be matched against the node's
// status. An empty setting and an "auto:" expression both give false.
bool TailscaleExitNodeNeedsStatus(const TailscaleOption& opt) {
  if (opt.exit_node.empty()) return false;
  return !IsAutoExitNode(opt.exit_node);
}

// Builds the edit that can be made right after the start. With accept-routes true, exit-node
// "berlin" and LAN access true, only accept-routes is set here; the other two wait for
// ApplyExitNodePrefs. With "auto:any" all three go out now, the expression being "any".
std::optional<TailscaleMaskedPrefs> BuildTailscaleMaskedPrefs(const TailscaleOption& opt) {
  TailscaleMaskedPrefs p;
  bool any = false;
  if (opt.accept_routes) {
    p.accept_routes = *opt.accept_routes;
    p.accept_routes_set = true;
    any = true;
  }
  if (IsAutoExitNode(opt.exit_node)) {
    p.auto_exit_node = opt.exit_node.substr(kAutoPrefix.size());
    p.auto_exit_node_set = true;
    any = true;
  }
  // LAN access for a named exit node is held back so that it goes out in the same edit as the node
  // itself.
  if (opt.exit_node_allow_lan_access && !TailscaleExitNodeNeedsStatus(opt)) {
    p.exit_node_allow_lan_access = *opt.exit_node_allow_lan_access;
    p.exit_node_allow_lan_access_set = true;
    return p;
  }
  if (any) return p;
  // Without a value ApplyPrefs skips the edit altogether.
  return std::nullopt;
}

// The outbound's DNS transport: queries answered by the node's DNS. It refers to its outbound
// weakly, so the registry never keeps a dropped outbound alive.
class Tailscale::Transport final : public dns::Client {
 public:
  explicit Transport(std::weak_ptr<Tailscale> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Task<Result<dns::Msg>> ExchangeContext(const context::Context& ctx, const dns::Msg& m) override {
    // Exchange reads the first question without a check, so an empty message has to be refused
    // here.
    if (m.questions.empty()) co_return Fail(dns::ErrNoQuestion());
    // The locked pointer keeps the outbound alive across the awaits below.
    auto self = owner_.lock();
    if (!self) co_return Fail(ErrTailscaleClosed());
    auto wire = co_await self->Exchange(ctx, m);
    if (!wire) co_return Fail(wire.error());
    auto reply = dns::Unpack(*wire);
    if (!reply) co_return Fail(reply.error());
    // The node is asked by name and type only and does not see the caller's message id, so the id
    // is copied into the reply for the caller to match it.
    reply->header.id = m.header.id;
    co_return std::move(*reply);
  }

 private:
  std::weak_ptr<Tailscale> owner_;
  std::string name_;
};

// masked_ is built from option_ because opt has been moved from by then, so option_ has to be
// initialised first. The base class reads the dialer proxy before that move.
Tailscale::Tailscale(BaseOption base, EnvironmentPtr env, TailscaleOption opt)
    : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
      option_(std::move(opt)),
      masked_(BuildTailscaleMaskedPrefs(option_)),
      backend_(std::make_shared<Pending>()) {
  // The lifetime context hangs off no caller: a dial that gives up doesn't stop the start or the
  // watch, only cancel_ does.
  auto made = context::WithCancel(context::WithClock(context::Background(), Env().Clock()));
  ctx_ = made.first;
  cancel_ = made.second;
}

// Also covers an outbound dropped halfway through NewTailscale: node_ may still be null then, but
// Close touches it only after a successful start.
Tailscale::~Tailscale() { (void)Close(); }

// Needs an outbound already held by a shared_ptr, so it can't be used from the constructor or the
// destructor.
std::shared_ptr<Tailscale> Tailscale::SelfPtr() { return std::static_pointer_cast<Tailscale>(shared_from_this()); }

bool Tailscale::ServerStarted() const {
  std::lock_guard lk(mu_);
  return server_started_;
}

// Checks the state directory first, then the library, then makes the node and its DNS. Nothing is
// started here; a failure drops the outbound made so far.
Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption opt, EnvironmentPtr env, TailscaleLibraryPtr lib) {
  env = RequireEnvironment(std::move(env), "tailscale outbound");
  if (opt.state_dir.empty()) opt.state_dir = "tailscale";
  if (!env->paths) return Fail("tailscale outbound: no home directory to keep the node's state in");
  // Resolved before the check, so that IsSafePath judges the path the node will really use.
  opt.state_dir = env->paths->Resolve(opt.state_dir);
  if (!env->paths->IsSafePath(opt.state_dir)) return Fail(env->paths->ErrNotSafePath(opt.state_dir));

  // Fast open and multipath TCP are accepted and not consulted.
  opt.basic.tfo = false;
  opt.basic.mptcp = false;
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, opt.control_url.empty() ? "tailscale" : opt.control_url,
                                       constant::AdapterType::kTailscale, opt.udp);
  // A copy, because opt is moved in the same call and the evaluation order of arguments is
  // unspecified.
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<Tailscale>(basic, std::move(base), env, std::move(opt));
  if (!lib || !lib->new_node) return Fail(ErrTailscaleNodeNotAvailable());

  // opt is empty-handed after the move, so the settings are read back from the outbound.
  const TailscaleOption& o = out->option_;
  const std::string name = o.name;
  TailscaleNodeConfig cfg;
  cfg.dir = o.state_dir;
  cfg.hostname = o.hostname;
  cfg.auth_key = o.auth_key;
  cfg.control_url = o.control_url;
  cfg.ephemeral = o.ephemeral;
  cfg.root_certs = env->trust;
  // The hooks hold the dialer, the resolver and the name, but not the outbound: the outbound owns
  // the node, so a strong reference back would be a cycle that keeps both alive.
  cfg.system_dial = [d = out->GetDialer(), name](const context::Context& ctx, const std::string& network,
                                                 const std::string& address) {
    return SystemDial(d, name, ctx, network, address);
  };
  cfg.system_listen_packet = [d = out->GetDialer(), name](const context::Context& ctx, const std::string& network,
                                                          const std::string& address) {
    return SystemListen(d, name, ctx, network, address);
  };
  cfg.lookup = [r = env->proxy_server_resolver, name](const context::Context& ctx, const std::string& host) {
    return LookupHook(r, name, ctx, host);
  };
  cfg.user_log = [name](const std::string& msg) { log::Infoln("[Tailscale](%s) %s", name, msg); };
  cfg.library_log = [name](const std::string& msg) { log::Debugln("[Tailscale](%s) %s", name, msg); };
  auto node = lib->new_node(std::move(cfg));
  if (!node) return Fail(node.error());
  // A library may succeed yet hand back a null node; this counts as no node at all.
  if (!*node) return Fail(ErrTailscaleNodeNotAvailable());
  out->node_ = std::move(*node);

  out->transport_ = std::make_shared<Tailscale::Transport>(out, name);
  dns::Resolver::Parts rp;
  rp.ipv6 = true;
  // Names met in dials are answered by the node's DNS: resolver_ asks this transport, which leads
  // back to Exchange.
  rp.main = {out->transport_};
  rp.cache = dns::NewCache("", 0, [c = env->clock] { return c->WallNow(); });
  rp.clock = env->clock;
  out->dns_resolver_ = std::make_shared<dns::Resolver>(std::move(rp));
  out->resolver_ = dns::AsDialerResolver(out->dns_resolver_);

  if (env->tailscale_dns) {
    auto unregister = env->tailscale_dns->Register(name, out->transport_);
    // Close takes this handle under the same lock.
    std::lock_guard lk(out->mu_);
    out->unregister_dns_ = std::move(unregister);
  }
  return out;
}

// Safe to repeat: a second call finds closed_ set and returns Ok. It doesn't wait for a start in
// progress.
Status Tailscale::Close() {
  // Cancelled first, so that a running watch, preference edit or backend wait ends whatever state
  // the start is in.
  if (cancel_) cancel_();
  std::function<void()> unregister;
  bool close_node = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    unregister = std::move(unregister_dns_);
    // Nothing was started: a finished, failed start is put in place, so a later Start returns the
    // closed error and doesn't launch the node.
    if (!start_) {
      start_ = std::make_shared<Pending>();
      start_->Set(Fail(ErrTailscaleClosed()));
      start_done_ = true;
    } else if (start_done_ && server_started_ && !node_closed_) {
      node_closed_ = true;
      close_node = true;
    }
    // A start still running closes the node itself when it ends (RunStart).
  }
  // Called with mu_ released, so the registry's code doesn't run under this lock.
  if (unregister) unregister();
  if (close_node) return node_->Close();
  return Ok();
}

// The first caller launches RunStart and the others wait on the same Pending. start_ is not
// cleared afterwards, so a failed start gives every later caller the same error.
Task<Status> Tailscale::Start(const context::Context& ctx) {
  std::shared_ptr<Pending> pending;
  bool run = false;
  {
    std::lock_guard lk(mu_);
    if (!start_) {
      start_ = std::make_shared<Pending>();
      run = true;
    }
    pending = start_;
  }
  if (run) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, RunStart(SelfPtr(), pending), "tailscale start");
  }
  // ctx limits only this caller's wait; RunStart is a task of its own and goes on for the others.
  auto r = co_await context::Run(ctx, pending->Wait());
  if (!r) co_return Fail(r.error());
  co_return *r;
}

// self keeps the outbound alive until the start ends, so the destructor can't run in the middle of
// it.
Task<void> Tailscale::RunStart(std::shared_ptr<Tailscale> self, std::shared_ptr<Pending> pending) {
  Status result = Ok();
  auto started = co_await self->node_->Start();
  if (!started) {
    // The backend result is set on failure too, since no watch will be spawned to set it.
    self->SetBackendInitialized(started);
    result = started;
  } else {
    {
      std::lock_guard lk(self->mu_);
      self->server_started_ = true;
    }
    auto [pctx, pcancel] = context::WithTimeout(self->ctx_, kTailscalePrefsLimit);
    auto applied = co_await self->ApplyPrefs(pctx);
    pcancel();
    if (!applied) {
      self->SetBackendInitialized(applied);
      result = applied;
    } else if (!self->ctx_.IsDone()) {  // a Close meanwhile leaves nothing to watch for
      auto ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, WatchBackendState(self), "tailscale backend watch");
    }
  }
  bool close_node = false;
  {
    std::lock_guard lk(self->mu_);
    self->start_done_ = true;
    if (self->closed_ && self->server_started_ && !self->node_closed_) {
      self->node_closed_ = true;
      close_node = true;
    }
  }
  if (close_node) (void)self->node_->Close();
  // Published last, after start_done_ is set and any owed close is done, so waiters see a settled
  // start.
  pending->Set(std::move(result));
}

Task<Status> Tailscale::ApplyPrefs(const context::Context& ctx) {
  if (!masked_) co_return Ok();
  // Start only repeats its first result here, which makes sure that the node is up before its
  // local client is used.
  if (auto s = co_await node_->Start(); !s) co_return s;
  auto r = co_await context::Run(ctx, node_->EditPrefs(ctx, *masked_));
  co_return r;
}

// Second edit, for a named exit node: reads the status, lets the node turn the text into an
// address or id, then sends it with the LAN setting. The time limit covers the status and the edit
// together.
Task<Status> Tailscale::ApplyExitNodePrefs(const context::Context& parent) {
  auto [ctx, cancel] = context::WithTimeout(parent, kTailscalePrefsLimit);
  Status out = Ok();
  if (auto s = co_await node_->Start(); !s) {
    out = s;
  } else if (auto st = co_await context::Run(ctx, node_->GetStatus(ctx)); !st) {
    out = Fail(st.error());
  } else {
    TailscaleMaskedPrefs p;
    // The mask bit is set before SetExitNode fills in the address or the id, so the edit counts as
    // an exit-node change.
    p.exit_node_ip_set = true;
    if (option_.exit_node_allow_lan_access) {
      p.exit_node_allow_lan_access = *option_.exit_node_allow_lan_access;
      p.exit_node_allow_lan_access_set = true;
    }
    if (auto set = node_->SetExitNode(p, option_.exit_node, *st); !set) {
      out = set;
    } else {
      out = co_await context::Run(ctx, node_->EditPrefs(ctx, p));
    }
  }
  cancel();
  co_return out;
}

void Tailscale::SetBackendInitialized(Status s) { (void)backend_->Set(std::move(s)); }

// Ready means that the state has left kNoState, not that the node runs: kNeedsLogin is enough, and
// Netstack then does the waiting for a running node. For a named exit node the states kNeedsLogin,
// kStarting, kRunning give ready at the first, nothing at the second and the exit-node edit at the
// third.
Task<void> Tailscale::WatchBackendState(std::shared_ptr<Tailscale> self) {
  // The lifetime's end (Close) ends the watch.
  if (auto s = co_await self->node_->Start(); !s) {
    self->SetBackendInitialized(s);
    co_return;
  }
  // The initial state is asked for, so a node that has already moved on is noticed without a
  // further change.
  auto w = co_await self->node_->WatchNotifications(self->ctx_, true);
  if (!w) {
    self->SetBackendInitialized(Fail(w.error()));
    co_return;
  }
  auto watcher = std::move(*w);
  const bool named = TailscaleExitNodeNeedsStatus(self->option_);
  bool ready = false;
  while (true) {
    auto n = co_await watcher->Next(self->ctx_);
    if (n.err) {
      self->SetBackendInitialized(Fail(n.err));
      break;
    }
    if (!n.state) continue;
    if (!ready && *n.state != TailscaleBackendState::kNoState) {
      ready = true;
      self->SetBackendInitialized(Ok());
      // Without a named exit node there is nothing more to wait for.
      if (!named) break;
    }
    // Not an else branch: when the first state seen is already kRunning, both steps happen on that
    // one message.
    if (ready && named && *n.state == TailscaleBackendState::kRunning) {
      auto s = co_await self->ApplyExitNodePrefs(self->ctx_);
      // A failed choice is logged only; the backend result stays Ok and the outbound remains
      // usable.
      if (!s) log::Warnln("[Tailscale](%s) set exit node failed: %v", self->Name(), s.error().Text());
      break;
    }
  }
  watcher->Close();
}

// Two nested waits: the inner one ends with the caller's ctx, the outer one with the outbound's
// lifetime. A cut-short wait fails r itself, otherwise *r is the status the backend reported.
Task<Status> Tailscale::WaitBackendInitialized(const context::Context& ctx) {
  auto caller = context::Run(ctx, backend_->Wait());
  auto r = co_await context::Run(ctx_, std::move(caller));
  if (!r) co_return Fail(r.error());
  co_return *r;
}

Task<Status> Tailscale::EnsureStarted(const context::Context& ctx) {
  if (auto s = co_await Start(ctx); !s) co_return s;
  co_return co_await WaitBackendInitialized(ctx);
}

// The node's stack is put under the engine's general dialer as its connect step, so name
// resolution and the outbound's dial options still apply above it.
Task<Result<constant::ConnPtr>> Tailscale::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (auto s = co_await EnsureStarted(ctx); !s) co_return Fail(s.error());
  auto ns = co_await node_->Netstack(ctx);
  if (!ns) co_return Fail(ns.error());
  const TailscaleNode::Addrs ips = node_->TailscaleIPs();
  net::DialerPtr connect = net::MakeDialer(
      [st = *ns, ips](const context::Context& c, const std::string&, const netip::Destination& dest) {
        return NetstackDial(st, ips, c, dest);
      });
  std::vector<dialer::Option> opts = DialOptions();
  opts.push_back(dialer::WithResolver(resolver_));
  opts.push_back(dialer::WithNetDialer(connect));
  opts.push_back(dialer::WithClock(Env().Clock()));
  dialer::Dialer d = dialer::NewDialer(std::move(opts));
  const netip::Destination dest = DestinationOf(m);
  auto c = co_await d.DialContext(ctx, "tcp", dest);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

// A target without a host already has its address. Otherwise dst_ip is overwritten, which is why
// ListenPacketContext passes a copy of its metadata.
Task<Status> Tailscale::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  if (m.host.empty()) co_return Ok();
  auto ip = co_await ResolveIPWithResolver(ctx, m.host, Prefer(), resolver_);
  if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
  m.dst_ip = *ip;
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(const context::Context& ctx,
                                                                     const constant::Metadata& m) {
  if (auto s = co_await EnsureStarted(ctx); !s) co_return Fail(s.error());
  constant::Metadata meta = m;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  const TailscaleNode::Addrs ips = node_->TailscaleIPs();
  // The target's family picks the node address to bind; an unset dst_ip falls to IPv4.
  const bool v6 = meta.dst_ip.IsValid() && meta.dst_ip.Unmap().Is6();
  const std::string local = (v6 ? ips.v6 : ips.v4).String();
  const std::string address = local.find(':') != std::string::npos ? "[" + local + "]:0" : local + ":0";
  auto pc = co_await node_->ListenPacket(ctx, "udp", address);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), Self());
}

Task<Result<std::vector<uint8_t>>> Tailscale::Exchange(const context::Context& ctx, const dns::Msg& m) {
  if (auto s = co_await EnsureStarted(ctx); !s) co_return Fail(s.error());
  const uint16_t type = m.questions.front().type;
  const std::string type_name = dns::TypeString(type);
  // A type without a name of its own comes back as "TYPE" plus its number, and the node takes
  // types by name. So 28 passes as "AAAA", while 65280 comes out as "TYPE65280" and is refused.
  if (type_name == "TYPE" + std::to_string(type)) co_return Fail(Errorf("unsupported query type: %d", type));
  if (auto s = co_await node_->Start(); !s) co_return Fail(s.error());
  co_return co_await node_->QueryDNS(ctx, m.questions.front().name, type_name);
}

// The library-wide settings are made here, before the maker can create a first node. Without a
// library the type word is still registered, and making such a proxy fails with the not-available
// error.
void RegisterTailscale(Registry& r, TailscaleLibraryPtr lib) {
  if (lib) InitTailscaleLibrary(*lib);
  r.Register("tailscale", [lib](const boost::json::object& mapping, const ProxySetting& setting,
                                const EnvironmentPtr& env) -> Result<ProxyAdapterPtr> {
    auto opt = DecodeOption<TailscaleOption>(mapping, setting);
    if (!opt) return Fail(opt.error());
    auto out = NewTailscale(std::move(*opt), env, lib);
    if (!out) {
      if (Is(out.error(), ErrTailscaleNodeNotAvailable()))
        return Fail(Errorf("proxy type tailscale: %w", out.error()));
      return Fail(out.error());
    }
    return ProxyAdapterPtr(std::move(*out));
  });
}

}  // namespace orvane::adapter::outbound
