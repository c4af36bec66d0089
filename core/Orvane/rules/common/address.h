// Rules on addresses, ports, the network, the inbound that accepted the connection, the rematch
// name, and the catch-all MATCH. Address rules that test the destination first ask for the lazy
// DNS lookup, unless the line said "no-resolve" or "src".
#pragma once

#include <functional>

#include "common/netip/netip.h"
#include "common/utils/ranges.h"
#include "constant/rule_type.h"
#include "rules/common/base.h"

namespace orvane::rules::common {

// The flags and the prefix are private and have no setters, so outside code configures a rule only
// through the befriended factory and option makers. One class covers two kinds: the source flag
// alone decides which type is reported.
class IPCIDR : public RuleBase {
 public:
  using Option = std::function<void(IPCIDR&)>;
  // The answer may be a request for a lookup and not a verdict, so callers must handle more than
  // hit and miss. Contains takes a bare address and returns a plain bool, with no way to ask for
  // DNS.
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcIPCIDR : constant::RuleType::kIPCIDR;
  }
  // IpMatcher-like use by callers that have only an address.
  bool Contains(const netip::Addr& ip) const;
  bool NoResolveIP() const { return no_resolve_ip_; }

 private:
  friend Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view, std::string,
                                                   const std::vector<Option>&);
  friend Option WithIPCIDRSourceIP(bool);
  friend Option WithIPCIDRNoResolve(bool);
  IPCIDR(netip::Prefix p, std::string adapter) : RuleBase(std::move(adapter)), ipnet_(p) {}
  netip::Prefix ipnet_;
  // False is the plain IP-CIDR reading, which concerns the destination. Setting it turns the rule
  // into the source kind.
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

IPCIDR::Option WithIPCIDRSourceIP(bool b);
IPCIDR::Option WithIPCIDRNoResolve(bool b);
// Hands back the concrete class, unlike the RulePtr factories below, so a caller can reach
// Contains and NoResolveIP without a cast.
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view payload, std::string adapter,
                                          const std::vector<IPCIDR::Option>& opts);

// Like IPCIDR, covers a source and a destination kind, but the two flags arrive as plain factory
// arguments and not as options.
class IPSuffix : public RuleBase {
 public:
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcIPSuffix : constant::RuleType::kIPSuffix;
  }

 private:
  friend Result<RulePtr> NewIPSuffix(std::string_view, std::string, bool, bool);
  // Sets the target and nothing else. The remaining fields are private with no setters, so
  // NewIPSuffix has to fill them in before it gives the rule away; until then bits_ is 0 and the
  // byte list is empty.
  IPSuffix(std::string adapter) : RuleBase(std::move(adapter)) {}
  std::vector<uint8_t> ip_bytes_;
  int bits_ = 0;
  // The text is stored because Payload returns it directly; it is not rebuilt from the bytes and
  // the bit count.
  std::string payload_;
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool is_source_ip,
                            bool no_resolve_ip);

class Port : public RuleBase {
 public:
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  friend Result<RulePtr> NewPort(std::string_view, std::string, constant::RuleType);
  // Takes the port text next to the parsed ranges. Nothing here compares the two, so the factory
  // must derive both from the same payload.
  Port(std::string adapter, std::string port, constant::RuleType t, utils::IntRanges<uint16_t> r)
      : RuleBase(std::move(adapter)),
        port_(std::move(port)),
        rule_type_(t),
        port_ranges_(std::move(r)) {}
  std::string port_;
  // Fixed at construction. It is what tells the three port kinds apart, since they share this
  // class and its range list.
  constant::RuleType rule_type_;
  // The 16-bit element type spans 0 to 65535, exactly the range of port numbers.
  utils::IntRanges<uint16_t> port_ranges_;
};

// t is SrcPort, DstPort or InPort.
Result<RulePtr> NewPort(std::string_view payload, std::string adapter, constant::RuleType t);

class NetworkType : public RuleBase {
 public:
  NetworkType(constant::NetWork n, std::string adapter)
      : RuleBase(std::move(adapter)), network_(n) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override {
    // A plain equality test on a field that the metadata already carries, so this kind never asks
    // for a lookup.
    return m.net_work == network_ ? Hit() : RuleMatch::No();
  }
  std::string Payload() const override {
    // A two-way choice: kTCP prints as "tcp" and any other value as "udp". The public constructor
    // stores the value unchecked, so the caller decides what can arrive here.
    return network_ == constant::NetWork::kTCP ? "tcp" : "udp";
  }
  constant::RuleType RuleType() const override { return constant::RuleType::kNetwork; }

 private:
  constant::NetWork network_;
};

Result<RulePtr> NewNetworkType(std::string_view payload, std::string adapter);

class InType : public RuleBase {
 public:
  // Public and without checks: the caller supplies the parsed types and the text they came from,
  // and Payload shows that text even if the list differs.
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : RuleBase(std::move(adapter)), types_(std::move(types)), payload_(std::move(payload)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInType; }

 private:
  std::vector<constant::Type> types_;
  std::string payload_;
};

Result<RulePtr> NewInType(std::string_view payload, std::string adapter);

// IN-USER, IN-NAME and REMATCH-NAME: the metadata field equals one of the names exactly.
class NameList : public RuleBase {
 public:
  // One constructor for all three kinds. The type must fit the names passed with it, because the
  // names alone do not show which kind of rule this is.
  NameList(constant::RuleType t, std::vector<std::string> names, std::string adapter,
           std::string payload)
      : RuleBase(std::move(adapter)),
        rule_type_(t),
        names_(std::move(names)),
        payload_(std::move(payload)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  constant::RuleType rule_type_;
  std::vector<std::string> names_;
  std::string payload_;
};

Result<RulePtr> NewInUser(std::string_view payload, std::string adapter);
Result<RulePtr> NewInName(std::string_view payload, std::string adapter);
Result<RulePtr> NewRematchName(std::string_view payload, std::string adapter);

// MATCH: the catch-all (named apart from the Match operation it implements).
class MatchAll : public RuleBase {
 public:
  explicit MatchAll(std::string adapter) : RuleBase(std::move(adapter)) {}
  // Reads neither argument, so it hits even when no address or process is known and never triggers
  // a lookup.
  RuleMatch Match(const Metadata&, const RuleMatchHelper&) const override { return Hit(); }
  std::string Payload() const override { return ""; }
  constant::RuleType RuleType() const override { return constant::RuleType::kMatch; }
};

}  // namespace orvane::rules::common
