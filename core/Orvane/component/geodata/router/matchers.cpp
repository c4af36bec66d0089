/*
 * Turns decoded GeoSite and GeoIP records into matchers behind the DomainMatcher and IPMatcher
 * interfaces. Each builder fills a concrete class through its open fields, finishes its index
 * (NewDomainSet, Build or Merge) and then returns it as a pointer to const, so lookups need no
 * lock of their own here. Records are sorted by type into the structure that answers them, and the
 * first one refused ends the build with its error. The negations wrap a finished matcher and share
 * its ownership.
 */
#include "component/geodata/router/matchers.h"

#include "component/trie/domain.h"
#include "component/trie/text.h"

namespace orvane::component::geodata::router {

namespace {

class SuccinctDomainMatcher : public DomainMatcher {
 public:
  bool ApplyDomain(std::string_view domain) const override {
    if (set_ && set_->Has(domain)) return true;
    // These see the name exactly as the caller passed it, so a Plain "adv" finds "x.adv.y" but not
    // "X.ADV.Y".
    for (const auto& m : other_matchers_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

  trie::DomainSetPtr set_;
  std::vector<strmatcher::MatcherPtr> other_matchers_;
  int count_ = 0;
};

class V2rayDomainMatcher : public DomainMatcher {
 public:
  bool ApplyDomain(std::string_view domain) const override {
    // The group stores full and domain keys in lower case and hashes the raw bytes of the name, so
    // the name must be folded first.
    return !matchers_.Match(trie::ToLower(domain)).empty();
  }
  int Count() const override { return count_; }

  strmatcher::MphMatcherGroup matchers_;
  int count_ = 0;
};

class NotDomainMatcher : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  // The wrapped pointer is used without a check, so it must not be null. Count passes through
  // unchanged, as negating a list does not alter its number of records.
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class GeoIPMatcher : public IPMatcher {
 public:
  bool Match(const netip::Addr& ip) const override { return set_.IsContain(ip); }
  int Count() const override { return count_; }

  cidr::IpCidrSet set_;
  int count_ = 0;
};

class NotIPMatcher : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const netip::Addr& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<SuccinctDomainMatcher>();
  m->count_ = static_cast<int>(domains.size());
  // The trie lives only during the build; the matcher keeps the set made from it.
  trie::DomainTrie<trie::Empty> t;
  for (const auto& d : domains) {
    switch (d.type) {
      case Domain::Plain:
      case Domain::Regex: {
        auto sm = strmatcher::New(
            d.type == Domain::Plain ? strmatcher::Type::kSubstr : strmatcher::Type::kRegex,
            d.value);
        if (!sm) return Fail(sm.error());
        m->other_matchers_.push_back(std::move(*sm));
        break;
      }
      case Domain::Domain_:
        // The "+." prefix makes the trie take the name and its subdomains: "sample.test" covers
        // "sample.test" and "a.sample.test", but not "badsample.test".
        if (auto st = t.Insert("+." + d.value, {}); !st) return Fail(st.error());
        break;
      case Domain::Full:
        if (auto st = t.Insert(d.value, {}); !st) return Fail(st.error());
        break;
      default:
        break;
    }
  }
  m->set_ = t.NewDomainSet();
  return DomainMatcherPtr(m);
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<V2rayDomainMatcher>();
  for (const auto& d : domains) {
    strmatcher::Type t;
    switch (d.type) {
      case Domain::Plain:
        t = strmatcher::Type::kSubstr;
        break;
      case Domain::Regex:
        t = strmatcher::Type::kRegex;
        break;
      case Domain::Domain_:
        t = strmatcher::Type::kDomain;
        break;
      case Domain::Full:
        t = strmatcher::Type::kFull;
        break;
      default:
        return Fail(Errorf("unsupported domain type %v", DomainTypeName(d.type)));
    }
    if (auto id = m->matchers_.AddPattern(d.value, t); !id) return Fail(id.error());
  }
  // Build must follow the last AddPattern, because it moves the collected keys into the hash table
  // and clears the lists they came from.
  if (auto st = m->matchers_.Build(); !st) return Fail(st.error());
  m->count_ = static_cast<int>(domains.size());
  return DomainMatcherPtr(m);
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m) {
  return std::make_shared<NotDomainMatcher>(std::move(m));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto m = std::make_shared<GeoIPMatcher>();
  m->count_ = static_cast<int>(cidrs.size());
  for (const auto& c : cidrs) {
    netip::Addr a;
    // The byte length alone picks the family: 4 bytes for IPv4, 16 for IPv6, and anything else,
    // empty included, is an error.
    if (c.ip.size() == 4) {
      a = netip::AddrFrom4({static_cast<uint8_t>(c.ip[0]), static_cast<uint8_t>(c.ip[1]),
                            static_cast<uint8_t>(c.ip[2]), static_cast<uint8_t>(c.ip[3])});
    } else if (c.ip.size() == 16) {
      std::array<uint8_t, 16> b;
      for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(c.ip[i]);
      a = netip::AddrFrom16(b);
    } else {
      return Fail(Errorf("error when loading GeoIP: invalid IP: %s", c.ip));
    }
    // A length above the family's bits makes an invalid prefix, which AddIpCidr refuses.
    int bits = c.prefix > static_cast<uint32_t>(a.BitLen()) ? -1 : static_cast<int>(c.prefix);
    netip::Prefix p = bits < 0 ? netip::Prefix() : netip::PrefixFrom(a, bits);
    if (auto st = m->set_.AddIpCidr(p); !st) {
      return Fail(Errorf("error when loading GeoIP: %w", st.error()));
    }
  }
  // Merging once after the loop lets records come in any order.
  if (auto st = m->set_.Merge(); !st) return Fail(st.error());
  return IPMatcherPtr(m);
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m) {
  return std::make_shared<NotIPMatcher>(std::move(m));
}

}  // namespace orvane::component::geodata::router
