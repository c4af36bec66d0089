#include "dns/front.h"

#include <random>

#include "common/errors/require.h"
#include "common/net/io.h"
#include "dns/msgutil.h"
#include "log/log.h"

namespace orvane::dns {

namespace {

namespace dialer = component::dialer;
using AddrList = std::vector<netip::Addr>;

size_t RandIndex(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

std::optional<netip::Addr> ParseLiteral(std::string_view host) {
  auto ip = netip::ParseAddr(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

Result<netip::Addr> PickFrom(const AddrList& ips, const std::string& host, bool prefer6) {
  AddrList v4, others;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : others).push_back(ip);
  const AddrList& first = prefer6 ? others : v4;
  const AddrList& second = prefer6 ? v4 : others;
  if (!first.empty()) return first[RandIndex(first.size())];
  if (!second.empty()) return second[RandIndex(second.size())];
  return Fail(Errorf("%w: %s", ErrCouldNotFindIP(), host));
}

}  // namespace

const Error& ErrIPv6Disabled() {
  static const Error e = Error::New("ipv6 disabled");
  return e;
}
const Error& ErrValueEmpty() {
  static const Error e = Error::New("value is empty");
  return e;
}
const Error& ErrInvalidDomain() {
  static const Error e = Error::New("invalid domain");
  return e;
}
const Error& ErrValueType() {
  static const Error e = Error::New("value type is error");
  return e;
}

bool ParseBoolEnv(const char* v) {
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

Result<netip::Addr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail(ErrValueType());
  return IPs[RandIndex(IPs.size())];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return Fail(ErrInvalidDomain());
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Fail(ErrValueEmpty());
  if (values.size() == 1) {
    if (auto ip = ParseLiteral(values[0])) return HostValue{false, {*ip}, {}};
    return NewHostValueByDomain(values[0]);
  }
  HostValue v;
  for (const auto& s : values) {
    auto ip = netip::ParseAddr(s);
    if (!ip) return Fail(ip.error());
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

Msg ServFailReply(const Msg& request) {
  Msg m;
  m.SetReply(request);
  m.header.rcode = kRcodeServerFailure;
  return m;
}

size_t RequestUdpSize(const Msg& request) {
  const RR* opt = request.Opt();
  if (!opt) return 512;
  return std::max<size_t>(512, opt->cls);
}

void Truncate(Msg& m, size_t size) {
  auto packed = Pack(m);
  if (packed && packed->size() <= size) return;
  Msg out;
  out.header = m.header;
  out.questions = m.questions;
  if (const RR* opt = m.Opt()) out.additional.push_back(*opt);
  // Records are kept in order while they fit: answers, then authority, then additional (after
  // the OPT record, which always stays); after the first one that does not fit, none is kept.
  bool dropped = false;
  auto fill = [&](const std::vector<RR>& src, std::vector<RR>& dst) {
    for (const auto& rr : src) {
      if (dropped) return;
      if (rr.type == kTypeOPT) continue;
      dst.push_back(rr);
      auto p = Pack(out);
      if (!p || p->size() > size) {
        dst.pop_back();
        dropped = true;
      }
    }
  };
  fill(m.answers, out.answers);
  fill(m.authority, out.authority);
  fill(m.additional, out.additional);
  out.header.truncated = dropped || m.header.truncated;
  m = std::move(out);
}

ResolverFront::ResolverFront(ResolverPtr system, Options o)
    : system_(std::move(system)), opts_(std::move(o)), hosts_(std::make_shared<HostsTable>()) {
  RequireParts("resolver front", {{system_ != nullptr, "system resolver"},
                                  {opts_.system_hosts != nullptr, "system hosts file"}});
}

void ResolverFront::Install(std::shared_ptr<const Resolvers> r) {
  std::lock_guard lk(mu_);
  installed_ = std::move(r);
}
std::shared_ptr<const Resolvers> ResolverFront::Installed() const {
  std::lock_guard lk(mu_);
  return installed_;
}
void ResolverFront::SetEnhancer(EnhancerPtr e) {
  std::lock_guard lk(mu_);
  enhancer_ = std::move(e);
}
EnhancerPtr ResolverFront::GetEnhancer() const {
  std::lock_guard lk(mu_);
  return enhancer_;
}
void ResolverFront::SetService(ServicePtr s) {
  std::lock_guard lk(mu_);
  service_ = std::move(s);
}
ServicePtr ResolverFront::GetService() const {
  std::lock_guard lk(mu_);
  return service_;
}
void ResolverFront::SetHosts(HostsTablePtr h) {
  if (!h) h = std::make_shared<HostsTable>();
  std::lock_guard lk(mu_);
  hosts_ = std::move(h);
}
HostsTablePtr ResolverFront::GetHosts() const {
  std::lock_guard lk(mu_);
  return hosts_;
}

ResolverPtr ResolverFront::Default() const {
  auto r = Installed();
  if (r && r->Main && r->Main->Invalid()) return r->Main;
  return system_;
}
ResolverPtr ResolverFront::ProxyServer() const {
  auto r = Installed();
  if (r && r->ProxyResolver && r->ProxyResolver->Invalid()) return r->ProxyResolver;
  return Default();
}
ResolverPtr ResolverFront::Direct() const {
  auto r = Installed();
  if (r && r->DirectResolver && r->DirectResolver->Invalid()) return r->DirectResolver;
  return Default();
}

std::pair<std::optional<HostValue>, bool> ResolverFront::SearchHosts(std::string_view domain,
                                                                     bool want_domain) const {
  auto table = GetHosts();
  if (const auto* node = table->Trie().Search(domain)) {
    HostValue cur = node->Data();
    for (int hops = 0;; ++hops) {
      if (want_domain && cur.IsDomain) return {cur, true};
      if (!cur.IsDomain) break;
      const auto* next = table->Trie().Search(cur.Domain);
      if (!next) break;
      if (hops == kMaxHostsAliasChain) {
        // A loop (a name that reaches itself, perhaps through a wildcard) or an absurdly long
        // chain: no entry at all, so the name goes to DNS as asked.
        log::Warnln("[DNS] hosts aliases of %s form a loop or a chain over %d links", domain,
                    kMaxHostsAliasChain);
        return {std::nullopt, false};
      }
      cur = next->Data();
    }
    return {cur, cur.IsDomain == want_domain};
  }
  if (!want_domain && !opts_.system_hosts_disabled && use_system_hosts_.load()) {
    auto r = opts_.system_hosts->LookupStaticHost(domain);
    if (!r.addrs.empty()) {
      if (auto v = NewHostValue(r.addrs)) return {std::move(*v), true};
    }
  }
  return {std::nullopt, false};
}

Task<Result<AddrList>> ResolverFront::LookupIPv4WithResolver(const context::Context& ctx,
                                                             const std::string& host,
                                                             ResolverPtr r) {
  auto [entry, found] = SearchHosts(host, false);
  if (found) {
    AddrList v4;
    for (const auto& ip : entry->IPs) {
      if (ip.Is4()) v4.push_back(ip);
    }
    if (!v4.empty()) co_return v4;
  }
  auto literal = ParseLiteral(host);
  if (!literal) {
    ResolverPtr use = Usable(r) ? r : system_;
    co_return co_await use->LookupIPv4(ctx, host);
  }
  if (literal->Is4()) co_return AddrList{*literal};
  co_return Fail(dialer::ErrIPVersion());
}

Task<Result<AddrList>> ResolverFront::LookupIPv6WithResolver(const context::Context& ctx,
                                                             const std::string& host,
                                                             ResolverPtr r) {
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled());
  auto [entry, found] = SearchHosts(host, false);
  if (found) {
    AddrList v6;
    for (const auto& ip : entry->IPs) {
      if (ip.Is6()) v6.push_back(ip);
    }
    if (!v6.empty()) co_return v6;
  }
  auto literal = ParseLiteral(host);
  if (!literal) {
    ResolverPtr use = Usable(r) ? r : system_;
    co_return co_await use->LookupIPv6(ctx, host);
  }
  if (literal->Is6()) co_return AddrList{*literal};
  co_return Fail(dialer::ErrIPVersion());
}

Task<Result<AddrList>> ResolverFront::LookupIPWithResolver(const context::Context& ctx,
                                                           const std::string& host, ResolverPtr r) {
  auto [entry, found] = SearchHosts(host, false);
  if (found) co_return entry->IPs;
  if (Usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto literal = ParseLiteral(host)) co_return AddrList{*literal};
  co_return co_await system_->LookupIP(ctx, host);
}

Task<Result<netip::Addr>> ResolverFront::ResolveIPWithResolver(const context::Context& ctx,
                                                               const std::string& host,
                                                               ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  co_return PickFrom(*ips, host, false);
}

Task<Result<netip::Addr>> ResolverFront::ResolveIPPrefer6WithResolver(const context::Context& ctx,
                                                                      const std::string& host,
                                                                      ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  co_return PickFrom(*ips, host, true);
}

std::optional<std::string> ResolverFront::FindHostByIP(const netip::Addr& ip) const {
  auto e = GetEnhancer();
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

netip::AddrPort ResolverFront::LookupIP4P(const netip::AddrPort& ap) const {
  if (!ip4p_.load()) return ap;
  const auto& ip = ap.addr();
  if (!ip.Is6() || ip.Is4In6()) return ap;
  auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return ap;
  netip::AddrPort out(netip::AddrFrom4({b[12], b[13], b[14], b[15]}),
                      static_cast<uint16_t>((b[10] << 8) | b[11]));
  log::Debugln("Convert IP4P address %s to %s", ip.String(), out.String());
  return out;
}

Task<Result<Msg>> ResolverFront::ServeMsg(const context::Context& ctx, const Msg& request) const {
  auto s = GetService();
  if (!s) co_return Fail(ErrCouldNotFindIP());
  co_return co_await s->ServeMsg(ctx, request);
}

Task<Result<Bytes>> ResolverFront::RelayDnsPacket(const context::Context& ctx,
                                                  std::span<const uint8_t> request,
                                                  size_t max_size) const {
  auto req = Unpack(request);
  if (!req) co_return Fail(req.error());
  auto answer = co_await ServeMsg(ctx, *req);
  if (!answer) co_return Pack(ServFailReply(*req));
  Msg& m = *answer;
  const uint8_t rcode = m.header.rcode;
  m.SetReply(*req);
  m.header.rcode = rcode;
  auto packed = Pack(m);
  const size_t limit = std::min(RequestUdpSize(*req), max_size);
  if (max_size > 0 && packed && packed->size() > limit) {
    Truncate(m, limit);
    packed = Pack(m);
  }
  co_return packed;
}

Task<Status> ResolverFront::RelayDnsConn(const context::Context& ctx, net::ConnPtr conn,
                                         clock::Duration read_timeout) const {
  constexpr size_t kBuf = 16384;
  std::vector<uint8_t> buf(kBuf + 2);
  Status result = Ok();
  auto read_full = [&conn](std::span<uint8_t> b) -> Task<bool> {
    co_return static_cast<bool>(co_await net::ReadFull(*conn, b));
  };
  for (;;) {
    if (read_timeout > clock::Duration::zero()) {
      (void)conn->SetReadDeadline(ctx.Clock()->Now() + read_timeout);
    }
    bool ok = co_await read_full(std::span<uint8_t>(buf.data(), 2));
    if (!ok) break;
    const size_t len = (size_t(buf[0]) << 8) | buf[1];
    if (len > kBuf) break;
    ok = co_await read_full(std::span<uint8_t>(buf.data() + 2, len));
    if (!ok) break;
    auto [sub, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
    auto reply = co_await RelayDnsPacket(sub, std::span<const uint8_t>(buf.data() + 2, len), 0);
    cancel();
    if (!reply) {
      result = Fail(reply.error());
      break;
    }
    if (reply->size() > 0xffff) {
      result = Fail("dns reply larger than 65535 bytes");
      break;
    }
    std::vector<uint8_t> out(reply->size() + 2);
    out[0] = static_cast<uint8_t>(reply->size() >> 8);
    out[1] = static_cast<uint8_t>(reply->size());
    std::copy(reply->begin(), reply->end(), out.begin() + 2);
    auto w = co_await conn->Write(out);
    if (!w) {
      result = Fail(w.error());
      break;
    }
  }
  (void)conn->Close();
  co_return result;
}

void ResolverFront::ClearCache() const {
  if (auto r = Installed()) {
    if (r->Main) r->Main->ClearCache();
    if (r->ProxyResolver) r->ProxyResolver->ClearCache();
    if (r->DirectResolver) r->DirectResolver->ClearCache();
  }
  system_->ClearCache();
}

void ResolverFront::ResetConnection() const {
  if (auto r = Installed()) {
    if (r->Main) r->Main->ResetConnection();
    if (r->ProxyResolver) r->ProxyResolver->ResetConnection();
    if (r->DirectResolver) r->DirectResolver->ResetConnection();
  }
  system_->ResetConnection();
}

void ResolverFront::AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklist_mu_);
  for (const auto& a : addrs) blacklist_.insert(a);
}
void ResolverFront::RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(blacklist_mu_);
  for (const auto& a : addrs) blacklist_.erase(a);
}
bool ResolverFront::IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) const {
  std::lock_guard lk(blacklist_mu_);
  for (const auto& a : addrs) {
    if (blacklist_.count(a)) return true;
  }
  return false;
}

namespace {

Task<Result<AddrList>> FrontLookup(std::shared_ptr<ResolverFront> f, const context::Context& ctx,
                                   const std::string& host, dialer::Family family, ResolverPtr r) {
  switch (family) {
    case dialer::Family::kV4:
      co_return co_await f->LookupIPv4WithResolver(ctx, host, std::move(r));
    case dialer::Family::kV6:
      co_return co_await f->LookupIPv6WithResolver(ctx, host, std::move(r));
    default:
      co_return co_await f->LookupIPWithResolver(ctx, host, std::move(r));
  }
}

const Error& ErrFrontGone() {
  static const Error e = Error::New("dns: resolver front is gone");
  return e;
}

// The front with a given resolver (the upstream clients' own). Held weakly: the front's installed
// resolvers hold the dialers that hold it.
class BoundFront final : public dialer::Resolver {
 public:
  BoundFront(std::weak_ptr<ResolverFront> f, ResolverPtr r) : f_(std::move(f)), r_(std::move(r)) {}
  Task<Result<AddrList>> LookupIP(const context::Context& ctx, const std::string& host,
                                  dialer::Family family) override {
    auto f = f_.lock();
    if (!f) co_return Fail(ErrFrontGone());
    co_return co_await FrontLookup(std::move(f), ctx, host, family, r_);
  }

 private:
  std::weak_ptr<ResolverFront> f_;
  ResolverPtr r_;
};

// The front with one of its role resolvers, picked per lookup.
class RoleFront final : public dialer::Resolver {
 public:
  using Pick = ResolverPtr (ResolverFront::*)() const;
  RoleFront(std::weak_ptr<ResolverFront> f, Pick pick) : f_(std::move(f)), pick_(pick) {}
  Task<Result<AddrList>> LookupIP(const context::Context& ctx, const std::string& host,
                                  dialer::Family family) override {
    auto f = f_.lock();
    if (!f) co_return Fail(ErrFrontGone());
    auto r = ((*f).*pick_)();
    co_return co_await FrontLookup(std::move(f), ctx, host, family, std::move(r));
  }

 private:
  std::weak_ptr<ResolverFront> f_;
  Pick pick_;
};

}  // namespace

Task<Result<AddrList>> ResolverFront::LookupIP(const context::Context& ctx, const std::string& host,
                                               dialer::Family family) {
  return FrontLookup(shared_from_this(), ctx, host, family, Default());
}

dialer::ResolverPtr ResolverFront::ProxyServerResolver() {
  return std::make_shared<RoleFront>(weak_from_this(), &ResolverFront::ProxyServer);
}

dialer::ResolverPtr ResolverFront::DirectResolver() {
  return std::make_shared<RoleFront>(weak_from_this(), &ResolverFront::Direct);
}

dialer::ResolverPtr ResolverFront::ForResolver(ResolverPtr r) {
  return std::make_shared<BoundFront>(weak_from_this(), std::move(r));
}

}  // namespace orvane::dns
