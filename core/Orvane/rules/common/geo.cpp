/*
 * Builds and evaluates the rules that look up an address or a host in geo data. The factories
 * initialise the database their kind needs before they return a rule, so missing data fails at
 * creation and not at the first connection; the country "lan" is the exception and needs none.
 * GEOIP reads the geodata mode at each test and asks either a loaded matcher or the MMDB, while
 * ASN uses the MMDB in both modes. GEOIP and ASN write into the connection's metadata, GEOSITE
 * does not.
 */
#include "rules/common/geo.h"

#include <algorithm>

#include "common/strings/strings.h"
#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "log/log.h"

namespace orvane::rules::common {

namespace geodata = component::geodata;

namespace {

std::vector<uint8_t> AddrBytes(const netip::Addr& ip) {
  auto s = ip.AsSlice();
  return {s.begin(), s.end()};
}

// The geo findings are kept in the connection's own record, which only the task matching that
// connection touches; the rule interface hands the record over read-only to every kind.
Metadata& Writable(const Metadata& m) { return const_cast<Metadata&>(m); }

// Compares exactly, so the codes must be in the lower case that NewGEOIP gives the country.
bool Holds(const std::vector<std::string>& codes, const std::string& c) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

Error NoGeoData() { return Error::New("geo data is not available"); }

}  // namespace

bool IsLan(const netip::Addr& ip) {
  if (!ip.IsValid()) return false;
  if (ip.IsUnspecified()) return true;
  netip::Addr u = ip.Unmap();
  return u.IsPrivate() || u.IsLoopback() || u.IsMulticast() || u.IsLinkLocalUnicast();
}

Result<RulePtr> NewGEOIP(const geodata::GeoDataPtr& geo, std::string_view country,
                         std::string adapter, bool is_source_ip, bool no_resolve_ip) {
  // The constructor is private, so make_shared cannot be used; the factory is a friend and calls
  // new itself.
  std::shared_ptr<GEOIP> g(new GEOIP());
  g->geo_ = geo;
  g->country_ = strings::ToLower(country);
  g->adapter_ = std::move(adapter);
  g->no_resolve_ip_ = no_resolve_ip;
  g->is_source_ip_ = is_source_ip;
  // A weak pointer, since a shared one would make the rule own itself and never be freed.
  g->self_ = g;
  // Returns before the null test, so a "lan" rule may hold no geo data. That is why the other
  // methods test for "lan" before they touch geo_.
  if (g->country_ == "lan") return RulePtr(g);
  if (!geo) return Fail(NoGeoData());
  if (auto st = geo->InitGeoIP(); !st) {
    log::Errorln("can't initial GeoIP: %s", st.error().Text());
    return Fail(st.error());
  }
  if (geo->GetSettings().GeodataMode()) {
    // Loading the matcher now rejects a country that cannot be loaded while the rule is being
    // created.
    auto m = g->GetIPMatcher();
    if (!m) return Fail(m.error());
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", g->country_, g->adapter_,
                static_cast<int64_t>((*m)->Count()));
  }
  return RulePtr(g);
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geo_) return Fail(NoGeoData());
  if (!geo_->GetSettings().GeodataMode()) return Fail("not geodata mode");
  auto m = geo_->LoadGeoIPMatcher(country_);
  if (!m) return Fail(Errorf("[GeoIP] %w", m.error()));
  return m;
}

RuleMatch GEOIP::Match(const Metadata& m, const RuleMatchHelper& h) const {
  // Once the lookup has run, ip_resolved stops this from asking again; if it gave no address, the
  // validity test below ends in a miss.
  if (NeedsResolve(m, h, is_source_ip_, no_resolve_ip_)) {
    return RuleMatch::Needs(RuleMatch::Need::kResolveIP);
  }
  const netip::Addr& ip = is_source_ip_ ? m.src_ip : m.dst_ip;
  if (!ip.IsValid()) return RuleMatch::No();
  if (country_ == "lan") return IsLan(ip) ? RuleMatch::Yes(adapter_) : RuleMatch::No();
  auto& codes = is_source_ip_ ? Writable(m).src_geo_ip : Writable(m).dst_geo_ip;
  if (GeodataMode()) {
    // In this mode the list holds only countries that earlier rules confirmed. Finding ours
    // settles the matter, but its absence proves nothing, so the matcher is still asked.
    if (codes && Holds(*codes, country_)) return RuleMatch::Yes(adapter_);
    auto matcher = GetIPMatcher();
    // A matcher that fails to load counts as a miss.
    if (!matcher || !(*matcher)->Match(ip)) return RuleMatch::No();
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return RuleMatch::Yes(adapter_);
  }
  // Here a single lookup yields the full list, so it is stored even if empty and a missing country
  // is a final no.
  if (!codes) {
    auto bytes = AddrBytes(ip);
    codes = geo_->Mmdb().IP().LookupCode(bytes);
  }
  return Holds(*codes, country_) ? RuleMatch::Yes(adapter_) : RuleMatch::No();
}

bool GEOIP::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLan(ip);
  if (GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  auto bytes = AddrBytes(ip);
  return Holds(geo_->Mmdb().IP().LookupCode(bytes), country_);
}

int64_t GEOIP::GetRecodeSize() const {
  // "lan" has no records. In MMDB mode GetIPMatcher fails, so the count is 0 there too.
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

// Turns the country test round: a valid address outside both the LAN ranges and the country gives
// true. It shares ownership of the rule, so the filter can outlive the other holders.
class DnsFallbackFilterView : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilterView(std::shared_ptr<const GEOIP> g) : g_(std::move(g)) {}
  bool MatchIp(const netip::Addr& ip) const override {
    if (!ip.IsValid() || IsLan(ip)) return false;
    if (g_->country_ == "lan") return true;
    if (g_->GeodataMode()) {
      auto m = g_->GetIPMatcher();
      // Without a matcher nothing can be said about the address, so it is not reported.
      if (!m) return false;
      return !(*m)->Match(ip);
    }
    auto bytes = AddrBytes(ip);
    return !Holds(g_->geo_->Mmdb().IP().LookupCode(bytes), g_->country_);
  }

 private:
  std::shared_ptr<const GEOIP> g_;
};

std::shared_ptr<constant::IpMatcher> GEOIP::DnsFallbackFilter() const {
  return std::make_shared<DnsFallbackFilterView>(self_.lock());
}

Result<RulePtr> NewGEOSITE(const geodata::GeoDataPtr& geo, std::string_view country,
                           std::string adapter) {
  if (!geo) return Fail(NoGeoData());
  if (auto st = geo->InitGeoSite(); !st) {
    log::Errorln("can't initial GeoSite: %s", st.error().Text());
    return Fail(st.error());
  }
  std::shared_ptr<GEOSITE> g(new GEOSITE());
  g->geo_ = geo;
  // Keeps the caller's spelling, unlike NewGEOIP, which lower-cases its country.
  g->country_ = std::string(country);
  g->adapter_ = std::move(adapter);
  auto m = g->GetDomainMatcher();
  if (!m) return Fail(m.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", g->country_, g->adapter_,
              static_cast<int64_t>((*m)->Count()));
  return RulePtr(g);
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  // The rule stores no matcher and asks geo_ by name each time. geo_ needs no null test because
  // the factory refuses null.
  auto m = geo_->LoadGeoSiteMatcher(country_);
  if (!m) return Fail(Errorf("load GeoSite data error, %w", m.error()));
  return m;
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(domain);
}

RuleMatch GEOSITE::Match(const Metadata& m, const RuleMatchHelper&) const {
  return MatchDomain(m.RuleHost()) ? RuleMatch::Yes(adapter_) : RuleMatch::No();
}

int64_t GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? (*m)->Count() : 0;
}

Result<RulePtr> NewIPASN(const geodata::GeoDataPtr& geo, std::string_view asn,
                         std::string adapter, bool is_source_ip, bool no_resolve_ip) {
  if (!geo) return Fail(NoGeoData());
  if (auto st = geo->InitASN(); !st) {
    log::Errorln("can't initial ASN: %s", st.error().Text());
    return Fail(st.error());
  }
  return RulePtr(std::shared_ptr<ASN>(
      new ASN(geo, std::string(asn), std::move(adapter), no_resolve_ip, is_source_ip)));
}

RuleMatch ASN::Match(const Metadata& m, const RuleMatchHelper& h) const {
  if (NeedsResolve(m, h, is_source_ip_, no_resolve_ip_)) {
    return RuleMatch::Needs(RuleMatch::Need::kResolveIP);
  }
  const netip::Addr& ip = is_source_ip_ ? m.src_ip : m.dst_ip;
  if (!ip.IsValid()) return RuleMatch::No();
  auto bytes = AddrBytes(ip);
  // The finding is recorded whether or not it matches, as number, blank, organisation. The number
  // is compared as text, so "0123" does not equal "123".
  auto [number, org] = geo_->Mmdb().ASN().LookupASN(bytes);
  (is_source_ip_ ? Writable(m).src_ip_asn : Writable(m).dst_ip_asn) = number + " " + org;
  return number == asn_ ? Hit() : RuleMatch::No();
}

}  // namespace orvane::rules::common
