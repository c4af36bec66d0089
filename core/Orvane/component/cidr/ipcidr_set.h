// IpCidrSet is the engine's set of IP address ranges: filled from CIDR prefixes, normalized once
// by Merge into sorted ranges that neither overlap nor touch, and then searched by binary search.
// IPv4 and IPv6 are distinct families: an IPv4-mapped IPv6 address is IPv6 here.
//
// Filling and Merge happen on one task before the set is shared; afterwards any number of tasks
// may search it without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"
#include "component/trie/binio.h"
#include "constant/rule.h"

namespace orvane::component::cidr {

class IpCidrSet : public constant::IpMatcher {
 public:
  // One address of either family; IPv4 sorts before IPv6, then by value.
  struct IP {
    bool v6 = false;
    unsigned __int128 val = 0;
    friend auto operator<=>(const IP&, const IP&) = default;
    netip::Addr ToAddr() const;
    static IP FromAddr(const netip::Addr& a);
  };
  struct Range {
    IP from;
    IP to;
    friend auto operator<=>(const Range&, const Range&) = default;
  };

  IpCidrSet() = default;

  // Parses "address/length" and adds it; the parser's error leaves the set unchanged.
  Status AddIpCidrForString(std::string_view text);
  // Appends the prefix's range (its host bits ignored).
  Status AddIpCidr(const netip::Prefix& prefix);
  // Sorts the ranges and joins overlapping and adjacent ones.
  Status Merge();

  // Only meaningful after Merge (or on a set read back from a merged one).
  bool IsContain(const netip::Addr& ip) const;
  bool IsContainForString(std::string_view text) const;
  bool IsEmpty() const { return rr_.empty(); }
  // IpMatcher: false for an empty set without searching.
  bool MatchIp(const netip::Addr& ip) const override { return !rr_.empty() && IsContain(ip); }

  // For each range in list order, the smallest list of prefixes covering it exactly, ascending;
  // stops when the visitor returns false.
  void Foreach(const std::function<bool(const netip::Prefix&)>& visit) const;
  const std::vector<Range>& Ranges() const { return rr_; }

  // Version 1, the number of ranges (big-endian signed 64-bit), then each range as two 16-byte
  // addresses, IPv4 written as ::ffff:a.b.c.d.
  Status WriteBin(trie::BinWriter& w) const;
  // Reads the form written by WriteBin; the ranges are taken as stored. A count larger than the
  // data present is refused before any memory is reserved for it.
  static Result<std::shared_ptr<IpCidrSet>> ReadBin(trie::BinReader& r);

 private:
  std::vector<Range> rr_;
};

using IpCidrSetPtr = std::shared_ptr<IpCidrSet>;

}  // namespace orvane::component::cidr
