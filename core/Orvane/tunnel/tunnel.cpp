/*
 * Dispatches inbound streams and datagrams to outbound proxies and carries the answers back. Both
 * paths repair the metadata first, may sniff a name, choose a proxy through ResolveMetadata and
 * Match, dial through Retry and wrap the outbound in a statistics tracker. A stream then goes to
 * the relay; a datagram is hashed by key to a worker queue and joined to its flow's Sender in the
 * NAT table. Rules and proxies sit in a const State that updates copy, change and store again, so
 * a dispatch keeps the snapshot it loaded. Close ends the worker queues and the live senders.
 */
#include "tunnel/tunnel.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <random>
#include <shared_mutex>
#include <thread>

#include "common/maphash/maphash.h"
#include "common/net/wrap/relay.h"
#include "common/strings/strings.h"
#include "common/utils/strings.h"
#include "component/loopback/detector.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapter_type.h"
#include "constant/inbound_type.h"
#include "log/log.h"

namespace orvane::tunnel {

namespace asio = boost::asio;
using constant::Metadata;
using constant::MetadataPtr;
namespace dialer = component::dialer;

namespace {

// The first two are keys that mode handling and the Match fallback look up in the proxy map; the
// third is compared with the names in a connection's chain after a failed handshake write.
constexpr std::string_view kGlobal = "GLOBAL";
constexpr std::string_view kDirectName = "DIRECT";
constexpr std::string_view kReject = "REJECT";

std::string NetText(constant::NetWork n) {
  switch (n) {
    case constant::NetWork::kTCP:
      return "TCP";
    case constant::NetWork::kUDP:
      return "UDP";
    case constant::NetWork::kAllNet:
      return "ALL";
  }
  return "INVALID";
}

std::string RuleText(const constant::Rule& r) {
  std::string name(constant::String(r.RuleType()));
  auto payload = r.Payload();
  if (payload.empty()) return name;
  return gofmt::Sprintf("%s(%s)", name, payload);
}

// Asks Unwrap along a group's choices; stops at the first member f accepts.
template <class F>
constant::ProxyPtr WalkChain(const constant::ProxyPtr& start, const Metadata& m, F f) {
  // The start itself is tested first, so a proxy that is no group can match as well. A null from
  // Unwrap ends the walk.
  for (auto p = start; p; p = p->Unwrap(m, false)) {
    if (f(*p)) return p;
  }
  return nullptr;
}

// Answers go back through the datagram they came with.
class PacketWriteBack final : public constant::WriteBackTarget {
 public:
  explicit PacketWriteBack(constant::PacketAdapterPtr p) : p_(std::move(p)) {}
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) override {
    return p_->WriteBack(b, addr);
  }

 private:
  constant::PacketAdapterPtr p_;
};

}  // namespace

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal:
      return "global";
    case TunnelMode::kRule:
      return "rule";
    case TunnelMode::kDirect:
      return "direct";
  }
  return "Unknown";
}

// Compares the lower-cased text with the names that String gives, so "Rule" and "RULE" both yield
// kRule. On failure out keeps its former value.
Status UnmarshalText(std::string_view text, TunnelMode& out) {
  const std::string t = strings::ToLower(text);
  for (auto m : {TunnelMode::kGlobal, TunnelMode::kRule, TunnelMode::kDirect}) {
    if (t == String(m)) {
      out = m;
      return Ok();
    }
  }
  return Fail("invalid mode");
}

netip::Addr Hosts::Entry::RandIP() const {
  // An entry without addresses yields an unset address, so callers that need a real one must test
  // IsValid.
  if (ips.empty()) return {};
  // Each thread has its own generator, so calls from several threads need no lock.
  thread_local std::minstd_rand rng(std::random_device{}());
  return ips[rng() % ips.size()];
}

std::string GoSyntax(const Metadata& m) {
  auto ip = [](const netip::Addr& a) { return a.IsValid() ? a.String() : std::string("invalid IP"); };
  // The arguments must stay in the order of the verbs in the format text; an unset address goes
  // through the lambda and prints as "invalid IP".
  return gofmt::Sprintf(
      "&constant.Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcPort:%d, DstPort:%d, "
      "InIP:%s, InPort:%d, InName:%q, InUser:%q, Host:%q, DNSMode:%s, Process:%q, "
      "ProcessPath:%q, SpecialProxy:%q, SpecialRules:%q, RemoteDst:%q, SniffHost:%q}",
      std::string(constant::String(m.net_work)), std::string(constant::String(m.type)),
      ip(m.src_ip), ip(m.dst_ip), m.src_port, m.dst_port, ip(m.in_ip), m.in_port, m.in_name,
      m.in_user, m.host, std::string(constant::String(m.dns_mode)), m.process, m.process_path,
      m.special_proxy, m.special_rules, m.remote_dst, m.sniff_host);
}

// The connection is wrapped in a buffered reader, which lets sniffing and peeking look at the
// first bytes and still leave them to be sent on.
ConnContext::ConnContext(net::ConnPtr conn, constant::MetadataPtr m)
    : id_(utils::NewUUIDV4()),
      metadata_(std::move(m)),
      conn_(net::wrap::BufferedConn::New(std::move(conn))) {}

// ---------------------------------------------------------------------------------------------
// State

Tunnel::Tunnel(Options o)
    : opts_(std::move(o)),
      clock_(clock::Require(opts_.clock, "tunnel")),
      stats_(opts_.stats),
      state_(std::make_shared<const State>()),
      rule_update_(opts_.workers ? opts_.workers->Next()
                                 : boost::asio::any_io_executor(boost::asio::system_executor())),
      nat_(component::nat::New()),
      hash_seed_(maphash::MakeSeed()) {}

Tunnel::~Tunnel() { Close(); }

// The tunnel must be owned by a shared_ptr, because DialUDP and UDPToLocal call shared_from_this.
std::shared_ptr<Tunnel> NewTunnel(Tunnel::Options o) { return std::make_shared<Tunnel>(std::move(o)); }

// A running tunnel takes every type, the inner status takes just the engine's own connections, and
// any other status refuses all. The status is loaded once, so both tests see the same value.
bool Tunnel::IsHandle(constant::Type t) const {
  auto s = status_.load();
  return s == TunnelStatus::kRunning || (s == TunnelStatus::kInner && t == constant::Type::kInner);
}

void Tunnel::UpdateRules(RuleList rules, SubRules sub_rules, RuleProviders providers) {
  std::lock_guard w(writer_mu_);
  // Starts from a copy of the current state, so the proxies carry over unchanged. The writer lock
  // keeps a concurrent UpdateProxies from copying the same state, which would lose one of the two
  // updates.
  auto s = std::make_shared<State>(*Load());
  s->rules = std::move(rules);
  s->sub_rules = std::make_shared<const SubRules>(std::move(sub_rules));
  s->rule_providers = std::make_shared<const RuleProviders>(std::move(providers));
  Store(std::move(s));
}

void Tunnel::UpdateProxies(ProxyMap proxies, ProxyProviders providers) {
  std::lock_guard w(writer_mu_);
  auto s = std::make_shared<State>(*Load());
  s->proxies = std::make_shared<const ProxyMap>(std::move(proxies));
  s->proxy_providers = std::make_shared<const ProxyProviders>(std::move(providers));
  std::lock_guard c(cache_mu_);
  Store(std::move(s));
  // The cached map was merged from the former proxies. Provider versions alone would not show that
  // the configured proxies changed, so the cache has to be dropped by hand.
  all_proxies_.reset();
  cached_versions_.reset();
}

// Returns the configured proxies merged with those of the providers. The merged map is reused
// while the providers' names and versions equal the ones noted when it was built.
ProxyMapPtr Tunnel::AllProxies() {
  auto s = Load();
  std::lock_guard c(cache_mu_);
  static const ProxyProviders kNone;
  const auto& providers = s->proxy_providers ? *s->proxy_providers : kNone;
  // Equal sizes plus a hit for each current name mean that the two sets of names are the same.
  // With a:1, b:1 cached and a:1, c:1 current, the sizes agree but c is missing, so the map is
  // rebuilt.
  if (all_proxies_ && cached_versions_ && cached_versions_->size() == providers.size()) {
    bool fresh = true;
    for (const auto& [name, p] : providers) {
      auto it = cached_versions_->find(name);
      if (it == cached_versions_->end() || it->second != p->Version()) {
        fresh = false;
        break;
      }
    }
    if (fresh) return all_proxies_;
  }
  auto all = std::make_shared<ProxyMap>(*s->proxies);
  auto versions = std::make_shared<std::map<std::string, uint32_t>>();
  // The version is noted before the proxies are read: if a provider changes in between, the older
  // number is cached and the next call rebuilds the map.
  for (const auto& [name, p] : providers) {
    (*versions)[name] = p->Version();
    // On equal names the provider's proxy replaces the configured one, and a provider later in the
    // iteration replaces an earlier one.
    for (const auto& proxy : p->Proxies()) (*all)[proxy->Name()] = proxy;
  }
  all_proxies_ = all;
  cached_versions_ = versions;
  return all_proxies_;
}

void Tunnel::UpdateSniffer(component::sniffer::DispatcherPtr d) {
  std::lock_guard lock(sniff_mu_);
  // This must come before the move, which leaves d empty.
  sniffing_ = d && d->Enable();
  sniffer_ = std::move(d);
}

void Tunnel::SetSniffing(bool on) {
  std::lock_guard lock(sniff_mu_);
  // Without an enabled dispatcher the request is ignored, whether it asks for on or off.
  if (sniffer_ && sniffer_->Enable()) sniffing_ = on;
}

bool Tunnel::IsSniffing() const {
  std::lock_guard lock(sniff_mu_);
  return sniffing_;
}

// The caller gets its own pointer, so a dispatcher in use stays alive when UpdateSniffer replaces
// it meanwhile.
component::sniffer::DispatcherPtr Tunnel::ActiveSniffer() const {
  std::lock_guard lock(sniff_mu_);
  if (!sniffing_ || !sniffer_ || !sniffer_->Enable()) return nullptr;
  return sniffer_;
}

// Makes the next AllProxies rebuild whatever the versions say. Maps already handed out stay intact
// with their holders.
void Tunnel::InvalidateAllProxies() {
  std::lock_guard c(cache_mu_);
  all_proxies_.reset();
  cached_versions_.reset();
}

// ---------------------------------------------------------------------------------------------
// Metadata

void Tunnel::FixMetadata(Metadata& m) {
  // An IPv4 address in its IPv6-mapped form is reduced to plain IPv4, so later comparisons deal
  // with one form.
  if (m.dst_ip.IsValid() && m.dst_ip.Is4In6()) m.dst_ip = m.dst_ip.Unmap();
  if (!m.host.empty()) {
    // A host that is really a literal address moves to dst_ip, replacing whatever was there, and
    // is cleared so that nothing treats it as a name.
    if (auto ip = netip::ParseAddr(m.host)) {
      m.dst_ip = ip->Is4In6() ? ip->Unmap() : *ip;
      m.host.clear();
    }
  }
}

// Finds the name behind a destination address that the enhancer knows, and applies the hosts
// table. It fails in one case: a fake IP for which no name is recorded. Callers differ in how they
// take that: a stream may still be sniffed, a datagram is dropped.
Status Tunnel::PreHandleMetadata(Metadata& m) const {
  const auto& enh = opts_.enhancer;
  bool need_lookup = enh && enh->MappingEnabled() && m.host.empty() && m.dst_ip.IsValid();
  if (need_lookup) {
    if (auto host = enh->FindHostByIP(m.dst_ip)) {
      m.host = *host;
      m.dns_mode = constant::DNSMode::kMapping;
      if (enh->IsFakeIP(m.dst_ip)) {
        // A fake IP leads nowhere outside, so the address is cleared and the name alone stands for
        // the destination.
        m.dst_ip = netip::Addr();
        m.dns_mode = constant::DNSMode::kFakeIP;
      } else if (opts_.hosts) {
        auto [entry, ok] = opts_.hosts->Search(m.host, false);
        // A hit replaces the address with one from the table. A miss that still carries a domain
        // entry is an alias and renames the host instead.
        if (ok && entry) {
          m.dst_ip = entry->RandIP();
        } else if (entry && entry->is_domain) {
          m.host = entry->domain;
        }
      }
    } else if (enh->IsFakeIP(m.dst_ip)) {
      return Fail(Errorf("fake DNS record %s missing", m.dst_ip.String()));
    }
  } else if (opts_.hosts && !m.host.empty()) {
    // This branch just renames the host. Addresses from the table are applied later, when
    // ResolveMetadata and ConnectTCP search it again.
    auto [entry, ok] = opts_.hosts->Search(m.host, true);
    if (ok && entry) m.host = entry->domain;
  }
  return Ok();
}

void Tunnel::LogMetadata(const Metadata& m, const constant::RulePtr& rule,
                         const constant::Chain& chain) const {
  // The addresses are formatted only for a line that someone will see.
  bool print, publish;
  if (!log::detail::Wanted(log::LogLevel::kInfo, &print, &publish)) return;
  auto net = NetText(m.net_work);
  auto src = m.SourceDetail();
  auto dst = m.RemoteAddress();
  // The special proxy is tested first because it bypasses the rules and leaves the rule null,
  // which would otherwise be logged as a decision of the mode.
  if (!m.special_proxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, src, dst, chain.String());
  } else if (rule) {
    log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, RuleText(*rule), chain.String());
  } else {
    // Here the null rule comes from global or direct mode, or from the DIRECT fallback in Match.
    switch (mode_.load()) {
      case TunnelMode::kGlobal:
        log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
        break;
      case TunnelMode::kDirect:
        log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
        break;
      default:
        log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst,
                    chain.String());
    }
  }
}

// Retry calls this after each failed attempt, so one connection can log up to ten of these
// warnings.
void Tunnel::LogMetadataErr(const Metadata& m, const constant::RulePtr& rule,
                            const constant::ProxyAdapter& proxy, const Error& err) {
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", NetText(m.net_work),
                proxy.Name(), std::string(constant::String(rule->RuleType())), rule->Payload(),
                m.SourceDetail(), m.RemoteAddress(), err.Text());
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", NetText(m.net_work), proxy.Name(),
                m.SourceDetail(), m.RemoteAddress(), err.Text());
  }
}

// Tells errors that another attempt would just repeat from those worth retrying. A wrapped text
// such as "resolve: ipv6 disabled" stops the retries; an error that meets neither test is retried.
bool Tunnel::ShouldStopRetry(const Error& err) {
  if (Is(err, component::loopback::ErrReject()) || Is(err, dialer::ErrIPVersion())) return true;
  // The resolver's sentinels are matched by their fixed texts anywhere in the chain.
  auto text = err.Text();
  for (std::string_view s : {"couldn't find ip", "ip version error", "ipv6 disabled",
                             "reject loopback connection"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

Task<void> Tunnel::SleepFor(const context::Context& ctx, std::chrono::nanoseconds d) {
  // The clock and the time are passed to the lambda as parameters, which live in the coroutine's
  // own frame, so the sleep does not depend on the lambda object. The outcome is discarded because
  // Retry checks the context itself.
  auto until = clock_->Now() + std::chrono::duration_cast<clock::Duration>(d);
  (void)co_await context::Run<bool>(ctx, [](clock::ClockPtr c, clock::TimePoint t) -> Task<Result<bool>> {
    auto s = co_await c->SleepUntil(t);
    if (!s) co_return Fail(s.error());
    co_return true;
  }(clock_, until));
}

// Makes up to ten attempts and returns the first success. The base wait starts at 10 ms and
// doubles (10, 20, 40 and so on) up to the cap of one second, with jitter applied. The context
// bounds the attempts and the waits together.
template <class T>
Task<Result<T>> Tunnel::Retry(const context::Context& ctx,
                              std::function<Task<Result<T>>(const context::Context&)> attempt,
                              std::function<void(const Error&)> on_fail) {
  component::slowdown::Backoff b;
  b.Min = std::chrono::milliseconds(10);
  b.Max = std::chrono::seconds(1);
  b.Factor = 2;
  b.Jitter = true;
  Result<T> last = Fail("no attempt");
  for (int i = 0; i < 10; ++i) {
    last = co_await attempt(ctx);
    if (last) co_return last;
    // Reported before the stop test, so an error that ends the retries is logged too.
    if (on_fail) on_fail(last.error());
    if (ShouldStopRetry(last.error())) co_return last;
    co_await SleepFor(ctx, b.Duration());
    // When the budget runs out, the caller gets the error of the last attempt and not the
    // context's own.
    if (ctx.IsDone()) co_return last;
  }
  co_return last;
}

// The template's body is in this source file, so another file can link just against the types
// instantiated here; a further type needs its own instantiation.
template Task<Result<constant::ConnPtr>> Tunnel::Retry<constant::ConnPtr>(
    const context::Context&, std::function<Task<Result<constant::ConnPtr>>(const context::Context&)>,
    std::function<void(const Error&)>);
template Task<Result<constant::PacketConnPtr>> Tunnel::Retry<constant::PacketConnPtr>(
    const context::Context&,
    std::function<Task<Result<constant::PacketConnPtr>>(const context::Context&)>,
    std::function<void(const Error&)>);

// ---------------------------------------------------------------------------------------------
// Matching

struct Tunnel::Lookup {
  // One helper serves a whole lookup, rematch passes included, so what ResolveMetadata marks as
  // done is known to each MatchRule call.
  constant::RuleMatchHelper helper;
};

// Handed to MatchRule as a callback, so a name is resolved during matching and not up front. A
// failure is just logged: the address stays unset and the matching goes on.
Task<void> Tunnel::ResolveIP(Metadata& m, Lookup&) {
  if (m.host.empty() || m.dst_ip.IsValid() || !opts_.resolver) co_return;
  auto [ctx, cancel] = context::WithTimeout(Root(), opts_.dns_timeout);
  auto ips = co_await dialer::ResolveIP(ctx, opts_.resolver, m.host, dialer::Family::kAll);
  cancel();
  if (!ips || ips->empty()) {
    log::Debugln("[DNS] resolve %s error: %s", m.host,
                 ips ? std::string("couldn't find ip") : ips.error().Text());
    co_return;
  }
  m.dst_ip = ips->front();
  log::Debugln("[DNS] %s --> %s", m.host, m.dst_ip.String());
}

Task<void> Tunnel::FindProcess(Metadata& m, Lookup&) {
  if (!opts_.find_process) co_return;
  netip::AddrPort remote;
  // The inbound's own address is passed on when both parts are known; otherwise the finder gets an
  // unset one.
  if (m.in_ip.IsValid() && m.in_port != 0) remote = netip::AddrPort(m.in_ip, m.in_port);
  auto r = co_await opts_.find_process(m.net_work, m.src_ip, m.src_port, remote);
  if (!r) {
    std::string what = !m.host.empty() ? m.host : (m.dst_ip.IsValid() ? m.dst_ip.String() : "<nil>");
    log::Debugln("[Process] find process error for %s: %v", what, r.error().Text());
    co_return;
  }
  // Both separators count, so "/usr/bin/app" gives "app" and a Windows path gives its last part. A
  // path without a separator is used whole.
  auto slash = r->path.find_last_of("/\\");
  m.process = slash == std::string::npos ? r->path : r->path.substr(slash + 1);
  m.process_path = r->path;
  m.uid = r->uid;
  // A package name takes precedence over the file name, while process_path keeps the full path.
  if (!r->package.empty()) m.process = r->package;
}

// Picks the proxy for one connection, in this order: a special proxy named by the inbound, then
// the mode, then the rules. The metadata is changed on the way, since the hosts table, the
// resolver and the process finder write into it.
Task<Result<Tunnel::Decision>> Tunnel::ResolveMetadata(const MetadataPtr& m) {
  // The snapshot is held for the whole coroutine, so references into it stay valid across each
  // co_await even when an update stores a new state.
  auto s = Load();
  const auto& proxies = *s->proxies;
  if (!m->special_proxy.empty()) {
    auto it = proxies.find(m->special_proxy);
    if (it == proxies.end()) co_return Fail(Errorf("proxy %s not found", m->special_proxy));
    co_return Decision{it->second, nullptr};
  }
  Lookup l;
  if (opts_.hosts && !m->host.empty()) {
    auto [entry, ok] = opts_.hosts->Search(m->host, false);
    if (ok && entry) {
      m->dst_ip = entry->RandIP();
      // Records that the address is settled, as the table's answer takes the place of a DNS
      // lookup.
      l.helper.ip_resolved = true;
    }
  }
  // The engine's own connections have no local process.
  l.helper.process_found = m->type == constant::Type::kInner;
  // The metadata outlives the lookup; a plain pointer keeps the function within its inline room.
  l.helper.CheckPassRule = [&proxies, md = m.get()](std::string_view name) {
    auto it = proxies.find(std::string(name));
    if (it == proxies.end()) return false;
    // True when the named proxy itself, or a member that its groups currently choose, is of type
    // kPassRule.
    return WalkChain(it->second, *md, [](const constant::Proxy& p) {
             return p.Type() == constant::AdapterType::kPassRule;
           }) != nullptr;
  };
  // kAlways looks the process up before any rule runs, kOff marks it as found without looking, and
  // any other value leaves the lookup to the callback that Match gives to MatchRule.
  switch (find_process_mode_.load()) {
    case FindProcessMode::kAlways:
      if (!l.helper.process_found) {
        l.helper.process_found = true;
        co_await FindProcess(*m, l);
      }
      break;
    case FindProcessMode::kOff:
      l.helper.process_found = true;
      break;
    default:
      break;
  }
  auto named = [&](std::string_view name) -> Result<Decision> {
    auto it = proxies.find(std::string(name));
    if (it == proxies.end()) return Fail(Errorf("proxy %s not found", name));
    return Decision{it->second, nullptr};
  };
  // Global and direct mode evaluate no rules, but the steps above have already run, so with
  // kAlways the metadata carries the process in these modes too.
  switch (mode_.load()) {
    case TunnelMode::kGlobal:
      co_return named(kGlobal);
    case TunnelMode::kDirect:
      co_return named(kDirectName);
    default:
      co_return co_await Match(*s, m, l);
  }
}

// Tries the rules in order until one leads to a usable proxy. A rule that leads to a rematch proxy
// lets that proxy change the metadata and then restarts the walk from the first rule. When no rule
// is left, DIRECT is used with a null rule.
Task<Result<Tunnel::Decision>> Tunnel::Match(const State& s, const MetadataPtr& m, Lookup& l) {
  const auto& proxies = *s.proxies;
  std::vector<std::string> used_rematch;
  auto resolve = [this, &l](Metadata& md) { return ResolveIP(md, l); };
  auto find = [this, &l](Metadata& md) { return FindProcess(md, l); };
  for (;;) {
    const RuleList* rules = &s.rules;
    // The list is chosen anew on each pass, because a rematch may have changed special_rules. A
    // name without a list of its own falls back to the main rules.
    if (s.sub_rules) {
      auto it = s.sub_rules->find(m->special_rules);
      if (it != s.sub_rules->end()) {
        log::Debugln("[Rule] use %s rules", m->special_rules);
        rules = &it->second;
      } else {
        log::Debugln("[Rule] use default rules");
      }
    } else {
      log::Debugln("[Rule] use default rules");
    }
    constant::ProxyPtr rematch;
    constant::RulePtr rematch_rule;
    for (const auto& rule : *rules) {
      auto r = co_await constant::MatchRule(*rule, *m, l.helper, resolve, find);
      if (!r.matched) continue;
      auto it = proxies.find(r.adapter);
      // A rule that names an unknown proxy is skipped and does not fail the connection.
      if (it == proxies.end()) continue;
      const auto& adapter = it->second;
      // The rule's target may be a group, so its current choices are followed down to the first
      // Pass or Rematch member. This comes before the UDP test, so a rematch applies to datagrams
      // whatever the adapter supports.
      auto special = WalkChain(adapter, *m, [](const constant::Proxy& p) {
        return p.Type() == constant::AdapterType::kPass ||
               p.Type() == constant::AdapterType::kRematch;
      });
      if (special && special->Type() == constant::AdapterType::kPass) {
        log::Debugln("%s match Pass rule", special->Name());
        continue;
      }
      if (special) {
        rematch = special;
        rematch_rule = rule;
        break;
      }
      if (m->net_work == constant::NetWork::kUDP && !adapter->SupportUDP()) {
        log::Debugln("%s UDP is not supported", adapter->Name());
        continue;
      }
      co_return Decision{adapter, rule};
    }
    if (!rematch) {
      auto it = proxies.find(std::string(kDirectName));
      if (it == proxies.end()) co_return Fail(Errorf("proxy %s not found", kDirectName));
      co_return Decision{it->second, nullptr};
    }
    auto name = rematch->Name();
    // A rematch name may act once per lookup, which bounds the loop. If A leads to B and B back to
    // A, the second A is found in the list and becomes the decision itself.
    if (std::find(used_rematch.begin(), used_rematch.end(), name) != used_rematch.end()) {
      log::Warnln("[Rule] rematch cycle detected on %s", name);
      co_return Decision{rematch, rematch_rule};
    }
    used_rematch.push_back(name);
    // The rematch proxy is dialled for its effect on the metadata. The connection it may return
    // carries no traffic and is closed at once.
    auto c = co_await rematch->DialContext(Root(), *m);
    if (!c) {
      log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", name, c.error().Text());
      co_return Decision{rematch, rematch_rule};
    }
    if (*c) (void)(*c)->Close();
    log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%q sub-rule=%q", name,
                 m->rematch_name, m->special_rules);
  }
}

// ---------------------------------------------------------------------------------------------
// Streams

Task<void> Tunnel::HandleTCPConn(net::ConnPtr conn, MetadataPtr m) {
  // The set-up runs in a frame of its own, gone before the relay starts: an idle relayed
  // connection keeps only the two connections and the relay.
  auto connected = co_await ConnectTCP(std::move(conn), std::move(m));
  // An empty result means that the dispatch ended inside ConnectTCP, which has closed the local
  // side by then.
  if (!connected) co_return;
  co_await net::wrap::Relay(connected->local, connected->remote, clock_,
                            net::wrap::kHalfCloseIdle);
  (void)connected->remote->Close();
  (void)connected->local->Close();
}

// Takes a stream from raw metadata to a connected outbound: repair, sniff, choose, dial, then
// flush what was read early. An empty result means that the connection is finished; otherwise the
// caller must relay and close both ends.
Task<std::optional<Tunnel::Connected>> Tunnel::ConnectTCP(net::ConnPtr conn, MetadataPtr m) {
  // The closer below does not exist yet, so a refused connection has to be closed by hand.
  if (!IsHandle(m->type)) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  ConnContext cc(std::move(conn), m);
  const auto& local = cc.Buffered();
  // Whatever the path, the local side is closed when the dispatch gives up; once connected, the
  // relay closes it.
  struct Closer {
    net::ConnPtr c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{local};

  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: %s", GoSyntax(*m));
    co_return std::nullopt;
  }
  FixMetadata(*m);
  // A fake IP without its record can still be routed when sniffing finds the name.
  bool prehandle_failed = false;
  if (auto st = PreHandleMetadata(*m); !st) {
    log::Debugln("[Metadata PreHandle] error: %s", st.error().Text());
    prehandle_failed = true;
  }
  // Clears the mark so that the Peeked test further down tells whether the sniffer has looked at
  // the stream.
  local->ResetPeeked();
  if (auto sniffer = ActiveSniffer()) {
    // Just a successful sniff lifts the failure; without an active sniffer, a fake IP with no
    // record ends the connection below.
    if (co_await sniffer->TCPSniff(local, *m)) prehandle_failed = false;
  }
  if (prehandle_failed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 m->SourceDetail(), m->RemoteAddress());
    co_return std::nullopt;
  }

  // Wait briefly for the client's first bytes, so that an outbound that sends them with its
  // handshake has them; the dispatch goes on meanwhile.
  // The peek task runs on this connection's executor, so the stop flag needs no lock: a stop that
  // comes before the task starts keeps it from waiting at all.
  auto peek_lock = std::make_shared<async::Mutex>();
  auto stop_peek = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  if (!local->Peeked()) {
    // Taken before the task is spawned, so a dial that needs the first bytes waits for the peek
    // even if the task has not begun. When the sniffer has already peeked, the lock stays free and
    // the dial goes straight on.
    peek_lock->TryLock();
    runtime::Spawn(
        ex,
        [local, peek_lock, stop_peek, wait = opts_.peek_wait, clock = clock_]() -> Task<void> {
          if (!*stop_peek) {
            (void)local->SetReadDeadline(clock->Now() +
                                         std::chrono::duration_cast<clock::Duration>(wait));
            (void)co_await local->Peek(1);
            (void)local->SetReadDeadline({});
          }
          peek_lock->Unlock();
        },
        "tunnel peek");
  }

  auto decided = co_await ResolveMetadata(m);
  if (!decided) {
    log::Warnln("[Metadata] parse failed: %s", decided.error().Text());
    co_return std::nullopt;
  }
  // Named copies, not a structured binding: the lambdas below capture them.
  const constant::ProxyPtr proxy = decided->proxy;
  const constant::RulePtr rule = decided->rule;

  // The dial may get a clone without the name, while m keeps it for the logs and the statistics.
  MetadataPtr dial_m = m;
  if (opts_.hosts && !m->host.empty()) {
    auto [entry, ok] = opts_.hosts->Search(m->host, false);
    if (ok && entry) {
      auto ip = entry->RandIP();
      // A fake IP in the hosts table is not taken as the destination; the name is then dialled as
      // it stands.
      if (!(opts_.enhancer && opts_.enhancer->IsFakeIP(ip))) {
        m->dst_ip = ip;
        m->dns_mode = constant::DNSMode::kHosts;
        // An entry without addresses gives an unset one. The dial then keeps using m with its
        // name, as clearing the host would leave no destination at all.
        if (ip.IsValid()) {
          dial_m = m->Clone();
          dial_m->host.clear();
        }
      }
    }
  }

  // One budget covers all the attempts and the waits between them, not each attempt by itself.
  auto [ctx, cancel] = context::WithTimeout(Root(), opts_.dial_budget);
  int64_t handshake_bytes = 0;
  auto remote = co_await Retry<constant::ConnPtr>(
      ctx,
      [&](const context::Context& c) -> Task<Result<constant::ConnPtr>> {
        auto rc = co_await proxy->DialContext(c, *dial_m);
        if (!rc) co_return rc;
        if (net::wrap::NeedHandshake(*rc)) {
          // Waits here until the peek has seen a byte, run into its deadline or been stopped.
          auto g = co_await peek_lock->Lock();
          size_t n = local->Buffered();
          Result<size_t> w = size_t{0};
          if (n > 0) {
            auto bytes = co_await local->Peek(n);
            if (bytes) w = co_await (*rc)->Write(*bytes);
          } else {
            // With no client bytes at hand, an empty write still sets off the outbound's
            // handshake.
            w = co_await (*rc)->Write({});
          }
          if (!w) {
            // The lock must be released before any return, or the next attempt would wait for it
            // until the budget ends.
            if (g) g->Unlock();
            (void)(*rc)->Close();
            const auto& chain = (*rc)->Chains();
            // A rejection counts as a connection made, not as a failed dial, so it is returned as
            // a success and is not retried. The client's bytes are still buffered and go through
            // the flush below.
            if (std::find(chain.begin(), chain.end(), kReject) != chain.end()) co_return rc;
            co_return Fail(w.error());
          }
          handshake_bytes = static_cast<int64_t>(n);
          // The bytes leave the buffer after a successful write, so a failed attempt keeps them
          // for the next one. With 300 bytes buffered, 300 go out, handshake_bytes becomes 300 and
          // the tracker is told of them, as it did not exist when they were sent.
          if (n > 0) (void)co_await local->Discard(n);
          if (g) g->Unlock();
        }
        co_return rc;
      },
      [&](const Error& e) { LogMetadataErr(*m, rule, *proxy, e); });
  if (!remote) {
    cancel();
    co_return std::nullopt;
  }
  LogMetadata(*m, rule, (*remote)->Chains());
  auto tracker =
      statistic::NewTCPTracker(*remote, stats_, m, rule, handshake_bytes, 0, /*push=*/true);

  // Stop a peek that still waits and take the lock once it has ended: the relay reads from here
  // on. Nothing locks it again (the dial is done), so it goes with this frame.
  *stop_peek = true;
  (void)local->SetReadDeadline(clock_->Now());
  // The deadline is cleared after this wait and not before it, since clearing it earlier would let
  // a waiting peek go on.
  auto held = co_await peek_lock->Lock();
  (void)local->SetReadDeadline({});

  // Bytes that peeking left in the local reader go out first; then the reader is dropped (with
  // its buffer) and the relay can move bytes between the sockets without copying them.
  for (;;) {
    auto cached = local->ReadCached();
    if (!cached) break;
    // An empty chunk is not the end of the cache; a null result is.
    if (cached->empty()) continue;
    if (!co_await tracker->Write(*cached)) {
      // The client's direction has ended with the refused write; the upstream's goes on until
      // it ends (at once for a rejection, after its hold for REJECT-DROP).
      if (held) held->Unlock();
      (void)co_await net::wrap::Copy(local, tracker);
      (void)tracker->Close();
      cancel();
      co_return std::nullopt;
    }
  }
  // The dial's budget ends with the dial.
  cancel();
  // From here the caller owns the local side, so the closer has to let go of it or the return
  // would close the connection.
  closer.c = nullptr;
  co_return Connected{local, tracker};
}

// ---------------------------------------------------------------------------------------------
// Datagrams

class Tunnel::Sender final : public constant::PacketSender {
 public:
  // A Sender is one UDP flow: Send queues its datagrams without waiting, Process writes them out
  // in order, and two maps tie the addresses the client used to the ones really contacted.
  Sender(std::string key, size_t queue, clock::ClockPtr clock)
      : key_(std::move(key)), ch_(queue), clock_(std::move(clock)) {
    // The dial, the name lookups and the idle watch run under this context, so closing the sender
    // ends them.
    std::tie(ctx_, cancel_) = context::WithCancel(context::WithClock(context::Background(), clock_));
    // Creation counts as activity; otherwise the first idle check would measure from the clock's
    // epoch.
    Touch();
  }
  ~Sender() override { Close(); }

  const std::string& Key() const { return key_; }
  const context::Context& Ctx() const { return ctx_; }
  // Relaxed order is enough, as the time stands alone and announces no other data.
  void Touch() { last_.store(clock_->Now().time_since_epoch().count(), std::memory_order_relaxed); }
  clock::TimePoint LastActive() const {
    return clock::TimePoint(clock::Duration(last_.load(std::memory_order_relaxed)));
  }

  // constant::PacketSender
  void Send(constant::PacketAdapterPtr p) override {
    // A closed flow or a full queue loses the datagram, so a slow outbound does not hold up the
    // worker that delivers it.
    if (ctx_.IsDone() || !ch_.TrySend(p)) p->Drop();
  }
  Task<void> Process(net::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override {
    auto cpc = std::dynamic_pointer_cast<constant::PacketConn>(pc);
    for (;;) {
      auto p = co_await ch_.Receive();
      if (!p) co_return;
      // Set before the datagram goes out, so that its answer can already return by way of it.
      wb->UpdateWriteBack(std::make_shared<PacketWriteBack>(*p));
      co_await ProcessPacket(cpc, *p);
    }
  }
  // The first valid mapping wins in both directions, so a flow does not switch to another address
  // halfway when a name resolves differently later.
  void AddMapping(const Metadata& origin, const Metadata& target) override {
    std::unique_lock lock(mu_);
    auto o = origin.String();
    auto it = origin_to_target_.find(o);
    if (it == origin_to_target_.end() || !it->second.IsValid()) origin_to_target_[o] = target.dst_ip;
    auto jt = target_to_origin_.find(target.dst_ip);
    if (jt == target_to_origin_.end() || !jt->second.IsValid()) {
      target_to_origin_[target.dst_ip] = origin.dst_ip;
    }
  }
  // Shows an answer under the address the client sent to, for example the fake IP in place of the
  // real one. Without a valid entry, as when the client gave just a name, the address passes
  // through unchanged.
  netip::Addr RestoreReadFrom(const netip::Addr& a) override {
    std::shared_lock lock(mu_);
    auto it = target_to_origin_.find(a);
    if (it != target_to_origin_.end() && it->second.IsValid()) return it->second;
    return a;
  }
  // A bare sender has no sniffer in front of it, so there is nothing to do.
  Task<Status> DoSniff(Metadata&) override { co_return Ok(); }
  void Close() override {
    // The flow's end, the tunnel's Close and the destructor can all come here; the first call does
    // the work.
    if (closed_.exchange(true)) return;
    // Cancelled first so that Send turns new datagrams away; then the channel is closed, which
    // ends Process, and what is still queued is dropped.
    cancel_();
    ch_.Close();
    while (auto p = ch_.TryReceive()) (*p)->Drop();
  }

  // Not an owner. DialUDP holds the tunnel through its own shared pointer while Process uses this.
  const Tunnel* tunnel = nullptr;

 private:
  Task<void> ProcessPacket(const std::shared_ptr<constant::PacketConn>& pc,
                           const constant::PacketAdapterPtr& p) {
    // Releases the datagram on each way out, the early returns included.
    struct Dropper {
      const constant::PacketAdapterPtr& p;
      ~Dropper() { p->Drop(); }
    } dropper{p};
    const auto& m = p->Metadata();
    std::optional<netip::Addr> known;
    {
      // The block ends the lock before the first co_await. A shared_mutex belongs to the thread
      // that locked it, and a suspended coroutine may resume on another.
      std::shared_lock lock(mu_);
      auto it = origin_to_target_.find(m->String());
      if (it != origin_to_target_.end() && it->second.IsValid()) known = it->second;
    }
    net::NetAddrPtr addr;
    if (known) {
      // The remembered address spares a second lookup; the port is taken from this datagram.
      addr = netip::UDPAddrFrom(netip::AddrPort(known->Unmap(), m->dst_port));
    } else {
      // Works on a clone, because the datagram's own metadata serves as the key of the mapping and
      // must keep its original form.
      auto c = m->Clone();
      (void)tunnel->PreHandleMetadata(*c);
      c = constant::Pure(c);
      if (c == m) c = m->Clone();
      if (!c->host.empty() && pc) {
        auto st = co_await pc->ResolveUDP(ctx_, *c);
        if (!st) {
          log::Warnln("[UDP] Resolve Ip error: %s", st.error().Text());
          co_return;
        }
      }
      if (!c->dst_ip.IsValid()) {
        log::Warnln("[UDP] Destination ip not valid: %s", GoSyntax(*c));
        co_return;
      }
      AddMapping(*m, *c);
      addr = c->UDPAddr();
    }
    if (!addr) {
      log::Debugln("[UDP] %s", "udp addr invalid");
      co_return;
    }
    auto w = co_await pc->WriteTo(p->Data(), *addr);
    // A failed write does not count as activity, so a flow whose writes all fail still becomes
    // idle.
    if (w) Touch();
  }

  std::string key_;
  async::Channel<constant::PacketAdapterPtr> ch_;
  clock::ClockPtr clock_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  // Clock ticks of the last traffic, set by successful writes and by answers; IdleWatch reads it.
  std::atomic<int64_t> last_{0};
  std::shared_mutex mu_;
  std::map<std::string, netip::Addr> origin_to_target_;
  std::map<netip::Addr, netip::Addr> target_to_origin_;
};

void Tunnel::InitUDP() {
  size_t n = opts_.udp_workers;
  // The thread count may be reported as 0 when unknown, so at least four queues are made: 0 or 2
  // gives 4, while 16 gives 16.
  if (n == 0) n = std::max<size_t>(4, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    auto q = std::make_shared<async::Channel<constant::PacketAdapterPtr>>(opts_.udp_worker_queue);
    udp_queues_.push_back(q);
    // The queues are spread round robin over the executors: with six queues and four executors,
    // queues 4 and 5 share executors 0 and 1.
    runtime::Spawn(opts_.workers->At(i % opts_.workers->Size()).GetExecutor(), UDPWorker(q),
                   "tunnel udp worker");
  }
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr m) {
  std::call_once(udp_once_, [this] { InitUDP(); });
  auto p = constant::NewPacketAdapter(std::move(packet), std::move(m));
  // One key always maps to the same queue, so a single worker handles a flow's datagrams in the
  // order they were queued. With four queues, a hash of 13 selects queue 1.
  auto h = maphash::Bytes(hash_seed_, p->Key().data(), p->Key().size());
  auto& q = udp_queues_[h % udp_queues_.size()];
  if (closed_.load() || !q->TrySend(p)) p->Drop();
}

Task<void> Tunnel::UDPWorker(std::shared_ptr<async::Channel<constant::PacketAdapterPtr>> q) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto p = co_await q->Receive();
    if (!p) co_return;
    // This call does not wait: the dial is spawned as its own task, so a slow one does not hold up
    // other flows in the queue.
    HandleUDPConn(*p, ex);
  }
}

void Tunnel::HandleUDPConn(const constant::PacketAdapterPtr& p, const net::Executor& ex) {
  const auto& m = p->Metadata();
  if (!IsHandle(m->type)) {
    p->Drop();
    return;
  }
  if (!m->Valid()) {
    p->Drop();
    log::Warnln("[Metadata] not valid: %s", GoSyntax(*m));
    return;
  }
  FixMetadata(*m);
  {
    // The check runs on a copy. The real metadata must keep the address the client used, since the
    // flow maps answers back to it.
    Metadata probe = *m;
    if (auto st = PreHandleMetadata(probe); !st) {
      p->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", st.error().Text());
      return;
    }
  }
  std::shared_ptr<Sender> made;
  constant::PacketSenderPtr front;
  // The callback fills made and front for a new flow; for a known key both stay null. The sniffer
  // may put its own sender in front, and that one is stored in the table.
  auto [sender, loaded] = nat_->GetOrCreate(p->Key(), [&]() -> constant::PacketSenderPtr {
    made = std::make_shared<Sender>(p->Key(), opts_.udp_flow_queue, clock_);
    made->tunnel = this;
    front = made;
    if (auto sniffer = ActiveSniffer()) front = sniffer->UDPSniff(*p, made);
    return front;
  });
  if (!loaded && made) {
    {
      std::lock_guard lock(senders_mu_);
      // Entries of ended flows are cleared out with each new flow, so the list does not grow
      // without bound.
      std::erase_if(senders_, [](const auto& w) { return w.expired(); });
      senders_.push_back(made);
    }
    // Matched by one decrement, either in DialUDP when the set-up fails or at the end of
    // UDPToLocal.
    flows_.fetch_add(1);
    runtime::Spawn(ex, DialUDP(made, front, p), "tunnel udp dial");
  }
  // Queued whether or not the dial has finished; Process takes the waiting datagrams up once the
  // outbound is there.
  sender->Send(p);
}

Task<void> Tunnel::DialUDP(std::shared_ptr<Sender> sender, constant::PacketSenderPtr front,
                           constant::PacketAdapterPtr first) {
  // Keeps the tunnel alive while this coroutine is suspended.
  auto self = shared_from_this();
  // Removing the table entry lets the client's next datagram start a fresh flow instead of
  // reaching a closed one.
  auto fail = [&] {
    front->Close();
    nat_->Delete(sender->Key());
    flows_.fetch_sub(1);
  };
  // The flow has metadata of its own, so sniffing and matching do not alter that of the first
  // datagram.
  auto flow = first->Metadata()->Clone();
  if (auto st = co_await front->DoSniff(*flow); !st) {
    log::Warnln("[UDP] DoSniff error: %s", st.error().Text());
    fail();
    co_return;
  }
  (void)PreHandleMetadata(*flow);
  auto decided = co_await ResolveMetadata(flow);
  if (!decided) {
    log::Warnln("[UDP] Parse metadata failed: %s", decided.error().Text());
    fail();
    co_return;
  }
  // Named copies, not a structured binding: the lambdas below capture them.
  const constant::ProxyPtr proxy = decided->proxy;
  const constant::RulePtr rule = decided->rule;
  auto dial_m = constant::Pure(flow);
  // Derived from the sender's context, so closing the flow also stops a dial in progress.
  auto [ctx, cancel] = context::WithTimeout(sender->Ctx(), opts_.dial_budget);
  auto pc = co_await Retry<constant::PacketConnPtr>(
      ctx,
      [&](const context::Context& c) { return proxy->ListenPacketContext(c, *dial_m); },
      [&](const Error& e) { LogMetadataErr(*flow, rule, *proxy, e); });
  cancel();
  if (!pc) {
    fail();
    co_return;
  }
  LogMetadata(*flow, rule, (*pc)->Chains());
  auto tracker = statistic::NewUDPTracker(*pc, stats_, flow, rule, 0, 0, /*push=*/true);
  // Mapped before the return task starts, so that the first answer can already be translated back.
  front->AddMapping(*first->Metadata(), *dial_m);
  netip::AddrPort dest(dial_m->dst_ip.IsValid() ? dial_m->dst_ip.Unmap() : netip::Addr(),
                       dial_m->dst_port);
  auto wb = component::nat::NewWriteBackProxy(std::make_shared<PacketWriteBack>(first));
  auto ex = co_await asio::this_coro::executor;
  // From here UDPToLocal does the clean-up, so fail must not be called any more, or the flow would
  // be counted down twice.
  runtime::Spawn(ex, UDPToLocal(sender, front, tracker, wb, sender->Key(), dest),
                 "tunnel udp return");
  runtime::Spawn(ex, IdleWatch(sender, tracker), "tunnel udp idle");
  // Runs the sending direction in this coroutine until the sender is closed.
  co_await front->Process(tracker, wb);
}

Task<void> Tunnel::IdleWatch(std::shared_ptr<Sender> sender,
                             std::shared_ptr<statistic::UdpTracker> pc) {
  auto timeout = std::chrono::duration_cast<clock::Duration>(opts_.udp_timeout);
  for (;;) {
    // Worked out anew on each round: with a timeout of 60 s and traffic last seen at 50 s, the
    // watch wakes at 60 s, finds the flow active and sleeps until 110 s.
    auto at = sender->LastActive() + timeout;
    if (clock_->Now() >= at) {
      // Idle in both directions: ending the outbound ends the return task and the flow.
      (void)pc->Close();
      co_return;
    }
    auto r = co_await context::Run<bool>(sender->Ctx(), [](clock::ClockPtr c, clock::TimePoint t) -> Task<Result<bool>> {
      auto s = co_await c->SleepUntil(t);
      if (!s) co_return Fail(s.error());
      co_return true;
    }(clock_, at));
    // The sleep failed or the flow was closed, so there is nothing left to watch.
    if (!r) co_return;
  }
}

Task<void> Tunnel::UDPToLocal(std::shared_ptr<Sender> sender, constant::PacketSenderPtr front,
                              std::shared_ptr<statistic::UdpTracker> pc,
                              constant::WriteBackProxyPtr wb, std::string key,
                              netip::AddrPort dest) {
  // The clean-up after the loop uses the tunnel's members, so the tunnel has to live that long.
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    // A closed or failed outbound ends the loop; this is also how IdleWatch ends an idle flow.
    if (!d) break;
    sender->Touch();
    std::optional<netip::AddrPort> from;
    if (!d->addr) {
      log::Warnln(
          "server return a nil *net.UDPAddr, force replace to (%s), this may be caused by a "
          "wrongly implemented server",
          dest.String());
      from = dest;
    } else if (auto ap = d->addr->GetAddrPort(); ap && d->addr->Network().starts_with("udp")) {
      from = *ap;
    } else {
      const auto& addr = *d->addr;
      log::Warnln(
          "server return a [%s](%s) which isn't a *net.UDPAddr, force replace to (%s), this may "
          "be caused by a wrongly implemented server",
          boost::core::demangle(typeid(addr).name()), addr.String(), dest.String());
      from = dest;
    }
    // An answer in IPv6-mapped form is looked up as plain IPv4. The address is translated and the
    // port kept.
    auto ip = front->RestoreReadFrom(from->addr().Unmap()).Unmap();
    auto w = co_await wb->WriteBack(d->data.Bytes(), netip::UDPAddrFrom(netip::AddrPort(ip, from->port())));
    if (!w) break;
  }
  // Both ends are closed first, then the local connections kept under this key, and the table
  // entry goes last.
  front->Close();
  (void)pc->Close();
  nat_->RangeForLocalConn(key, [&](const std::string& k, const net::PacketConnPtr& c) {
    (void)c->Close();
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, k);
    return true;
  });
  nat_->Delete(key);
  flows_.fetch_sub(1);
}

void Tunnel::Close() {
  if (closed_.exchange(true)) return;
  for (auto& q : udp_queues_) q->Close();
  // The senders are gathered under the lock and closed after it is released, so the cancellations
  // they set off do not run with senders_mu_ held.
  std::vector<std::shared_ptr<Sender>> live;
  {
    std::lock_guard lock(senders_mu_);
    for (auto& w : senders_) {
      if (auto s = w.lock()) live.push_back(s);
    }
  }
  for (auto& s : live) s->Close();
}

}  // namespace orvane::tunnel
