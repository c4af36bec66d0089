/*
 * Builds and matches the rules on a connection's addresses, ports, network, inbound type and
 * names. The factories parse the payload once and refuse a bad one, so Match has only to compare
 * stored values with the metadata. The two address rules have a third answer besides hit and miss:
 * a request to resolve the IP first. The rest decide from the metadata alone.
 */
#include "rules/common/address.h"
#include "constant/inbound_type.h"
#include "constant/rule_type.h"

#include "common/strings/strings.h"

namespace orvane::rules::common {

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialized.
const Error& ErrPayload() {
  static const Error e = Error::New("payloadRule error");
  return e;
}

// "address/length" with no zone; the address as written (not masked).
Result<netip::Prefix> ParseCIDR(std::string_view s) {
  auto p = netip::ParsePrefix(s);
  if (!p || !p->addr().Zone().empty()) return Fail(ErrPayload());
  return *p;
}

}  // namespace

IPCIDR::Option WithIPCIDRSourceIP(bool b) {
  return [b](IPCIDR& r) { r.is_source_ip_ = b; };
}
IPCIDR::Option WithIPCIDRNoResolve(bool b) {
  return [b](IPCIDR& r) { r.no_resolve_ip_ = b; };
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view payload, std::string adapter,
                                          const std::vector<IPCIDR::Option>& opts) {
  auto p = ParseCIDR(payload);
  if (!p) return Fail(p.error());
  std::shared_ptr<IPCIDR> r(new IPCIDR(*p, std::move(adapter)));
  // Applied in order, so of two options setting the same flag the last wins.
  for (const auto& o : opts) o(*r);
  return r;
}

bool IPCIDR::Contains(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  // The stored prefix has no zone, and a zoned address such as fe80::1%eth0 would not count as
  // inside fe80::/10 unless its zone were dropped.
  return ipnet_.Contains(ip.WithZone(""));
}

RuleMatch IPCIDR::Match(const Metadata& m, const RuleMatchHelper& h) const {
  // Asked before the address is used, because an address not yet known is invalid and would come
  // out as a plain miss.
  if (NeedsResolve(m, h, is_source_ip_, no_resolve_ip_)) {
    return RuleMatch::Needs(RuleMatch::Need::kResolveIP);
  }
  const netip::Addr& ip = is_source_ip_ ? m.src_ip : m.dst_ip;
  return Contains(ip) ? Hit() : RuleMatch::No();
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool is_source_ip,
                            bool no_resolve_ip) {
  auto p = ParseCIDR(payload);
  if (!p) return Fail(p.error());
  std::shared_ptr<IPSuffix> r(new IPSuffix(std::move(adapter)));
  auto slice = p->addr().AsSlice();
  r->ip_bytes_.assign(slice.begin(), slice.end());
  r->bits_ = p->Bits();
  r->payload_ = std::string(payload);
  r->is_source_ip_ = is_source_ip;
  r->no_resolve_ip_ = no_resolve_ip;
  return r;
}

RuleMatch IPSuffix::Match(const Metadata& m, const RuleMatchHelper& h) const {
  if (NeedsResolve(m, h, is_source_ip_, no_resolve_ip_)) {
    return RuleMatch::Needs(RuleMatch::Need::kResolveIP);
  }
  const netip::Addr& ip = is_source_ip_ ? m.src_ip : m.dst_ip;
  if (!ip.IsValid()) return RuleMatch::No();
  auto bytes = ip.AsSlice();
  // IPv4 has 4 bytes and IPv6 has 16, so a rule of one family misses addresses of the other.
  if (bytes.size() != ip_bytes_.size()) return RuleMatch::No();
  // For /20, whole is 2 and rest is 4: the last two bytes must be equal, then the low four bits
  // (mask 0x0F) of the third byte from the end. For /0 nothing is compared and each address of the
  // same family hits.
  size_t whole = static_cast<size_t>(bits_ / 8);
  int rest = bits_ % 8;
  size_t n = bytes.size();
  for (size_t i = 0; i < whole && i < n; ++i) {
    if (bytes[n - 1 - i] != ip_bytes_[n - 1 - i]) return RuleMatch::No();
  }
  // At full length whole equals n and no byte is left; n - 1 - whole would wrap around.
  if (rest != 0 && whole < n) {
    uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
    if ((bytes[n - 1 - whole] & mask) != (ip_bytes_[n - 1 - whole] & mask)) return RuleMatch::No();
  }
  return Hit();
}

Result<RulePtr> NewPort(std::string_view payload, std::string adapter, constant::RuleType t) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(payload);
  if (!ranges) return Fail(Errorf("%w, %w", ErrPayload(), ranges.error()));
  // A payload that parses to no range is refused, so Check does not have to give an empty list a
  // meaning.
  if (ranges->empty()) return Fail(ErrPayload());
  return std::shared_ptr<Port>(
      new Port(std::move(adapter), std::string(payload), t, std::move(*ranges)));
}

RuleMatch Port::Match(const Metadata& m, const RuleMatchHelper&) const {
  // A rule type other than the source and inbound ones falls through to the destination port.
  uint16_t port = rule_type_ == constant::RuleType::kSrcPort  ? m.src_port
                  : rule_type_ == constant::RuleType::kInPort ? m.in_port
                                                              : m.dst_port;
  return port_ranges_.Check(port) ? Hit() : RuleMatch::No();
}

Result<RulePtr> NewNetworkType(std::string_view payload, std::string adapter) {
  std::string up = strings::ToUpper(payload);
  if (up == "TCP")
    return std::make_shared<NetworkType>(constant::NetWork::kTCP, std::move(adapter));
  if (up == "UDP")
    return std::make_shared<NetworkType>(constant::NetWork::kUDP, std::move(adapter));
  return Fail("unsupported network type, only TCP/UDP");
}

namespace {

// Splits at '/' and trims each item, so "a / b" gives "a" and "b". An empty item fails the whole
// payload wherever it stands: "", "a/" and "a//b" are all errors.
Result<std::vector<std::string>> SplitNames(std::string_view payload, const char* empty_error) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t slash = payload.find('/', start);
    // For the last item npos serves as the length, and substr then takes all that remains.
    auto item = strings::TrimSpace(
        payload.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (item.empty()) return Fail(empty_error);
    out.emplace_back(item);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

Result<RulePtr> NewInType(std::string_view payload, std::string adapter) {
  auto items = SplitNames(payload, "in type couldn't be empty");
  if (!items) return Fail(items.error());
  std::vector<constant::Type> types;
  for (const auto& item : *items) {
    std::string up = strings::ToUpper(item);
    // One word stands for two inbound types, so types can be longer than items. It is handled
    // before ParseType and matches in any letter case.
    if (up == "SOCKS") {
      types.push_back(constant::Type::kSocks4);
      types.push_back(constant::Type::kSocks5);
      continue;
    }
    auto t = constant::ParseType(up);
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  // The kept payload is the whole text in upper case, with the spaces around '/' that SplitNames
  // trimmed from the items.
  return std::make_shared<InType>(std::move(types), std::move(adapter), strings::ToUpper(payload));
}

RuleMatch InType::Match(const Metadata& m, const RuleMatchHelper&) const {
  for (auto t : types_) {
    if (t == m.type) return Hit();
  }
  return RuleMatch::No();
}

namespace {

// Shared by the three name rules, which differ in rule type and error text. Unlike inbound types,
// the names keep their letter case.
Result<RulePtr> NewNameList(std::string_view payload, std::string adapter, constant::RuleType t,
                            const char* empty_error) {
  auto items = SplitNames(payload, empty_error);
  if (!items) return Fail(items.error());
  return std::make_shared<NameList>(t, std::move(*items), std::move(adapter), std::string(payload));
}

}  // namespace

Result<RulePtr> NewInUser(std::string_view payload, std::string adapter) {
  return NewNameList(payload, std::move(adapter), constant::RuleType::kInUser,
                     "in user couldn't be empty");
}
Result<RulePtr> NewInName(std::string_view payload, std::string adapter) {
  return NewNameList(payload, std::move(adapter), constant::RuleType::kInName,
                     "in name couldn't be empty");
}
Result<RulePtr> NewRematchName(std::string_view payload, std::string adapter) {
  return NewNameList(payload, std::move(adapter), constant::RuleType::kRematchName,
                     "rematch name couldn't be empty");
}

RuleMatch NameList::Match(const Metadata& m, const RuleMatchHelper&) const {
  // The rule type picks the field; what is neither kInUser nor kInName is compared with the
  // rematch name.
  const std::string& v = rule_type_ == constant::RuleType::kInUser   ? m.in_user
                         : rule_type_ == constant::RuleType::kInName ? m.in_name
                                                                     : m.rematch_name;
  for (const auto& n : names_) {
    // An exact, case-sensitive comparison. SplitNames lets no empty name through, so a connection
    // whose field is empty does not hit a rule built by these factories.
    if (n == v) return Hit();
  }
  return RuleMatch::No();
}

}  // namespace orvane::rules::common
