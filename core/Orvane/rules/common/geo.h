// Rules that consult geo data: GEOIP and SRC-GEOIP (country of an address, or the pseudo-country
// "lan"), GEOSITE (named domain lists) and IP-ASN / SRC-IP-ASN. Findings are kept in the
// connection's metadata so later rules of the same connection reuse them.
#pragma once

#include "common/netip/netip.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/matchers.h"
#include "constant/rule_type.h"
#include "rules/common/base.h"

namespace orvane::rules::common {

// Private, unspecified, loopback, multicast and link-local unicast addresses; an IPv4-mapped
// address is judged by its IPv4 address.
bool IsLan(const netip::Addr& ip);

class GEOIP : public constant::RuleGroup, public constant::IpMatcher {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcGeoIP : constant::RuleType::kGeoIP;
  }
  int64_t GetRecodeSize() const override;
  // IpMatcher: the same test without metadata and without caching.
  bool MatchIp(const netip::Addr& ip) const override;
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  // Whether the engine's geo data answers in geodata mode (else the MMDB answers).
  bool GeodataMode() const { return geo_ && geo_->GetSettings().GeodataMode(); }
  // The view for the DNS fallback filter: true means the answer holding ip is distrusted.
  std::shared_ptr<constant::IpMatcher> DnsFallbackFilter() const;

 private:
  friend Result<RulePtr> NewGEOIP(const component::geodata::GeoDataPtr&, std::string_view,
                                  std::string, bool, bool);
  friend class DnsFallbackFilterView;
  GEOIP() = default;
  component::geodata::GeoDataPtr geo_;
  std::string country_;
  std::string adapter_;
  bool no_resolve_ip_ = false;
  bool is_source_ip_ = false;
  std::weak_ptr<const GEOIP> self_;
};

// The geo rules use the engine's geo data `geo`; null fails with "geo data is not available".
Result<RulePtr> NewGEOIP(const component::geodata::GeoDataPtr& geo, std::string_view country,
                         std::string adapter, bool is_source_ip, bool no_resolve_ip);

class GEOSITE : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kGeoSite; }
  int64_t GetRecodeSize() const override;
  bool MatchDomain(std::string_view domain) const override;
  Result<component::geodata::router::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  friend Result<RulePtr> NewGEOSITE(const component::geodata::GeoDataPtr&, std::string_view,
                                    std::string);
  GEOSITE() = default;
  component::geodata::GeoDataPtr geo_;
  std::string country_;
  std::string adapter_;
};

Result<RulePtr> NewGEOSITE(const component::geodata::GeoDataPtr& geo, std::string_view country,
                           std::string adapter);

class ASN : public RuleBase {
 public:
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcIPASN : constant::RuleType::kIPASN;
  }

 private:
  friend Result<RulePtr> NewIPASN(const component::geodata::GeoDataPtr&, std::string_view,
                                  std::string, bool, bool);
  ASN(component::geodata::GeoDataPtr geo, std::string asn, std::string adapter, bool no_resolve,
      bool is_src)
      : RuleBase(std::move(adapter)),
        geo_(std::move(geo)),
        asn_(std::move(asn)),
        no_resolve_ip_(no_resolve),
        is_source_ip_(is_src) {}
  component::geodata::GeoDataPtr geo_;
  std::string asn_;
  bool no_resolve_ip_;
  bool is_source_ip_;
};

Result<RulePtr> NewIPASN(const component::geodata::GeoDataPtr& geo, std::string_view asn,
                         std::string adapter, bool is_source_ip, bool no_resolve_ip);

}  // namespace orvane::rules::common
