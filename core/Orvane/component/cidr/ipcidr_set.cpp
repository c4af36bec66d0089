#include "component/cidr/ipcidr_set.h"

#include <algorithm>
#include <bit>

#include "common/bytes/endian.h"

namespace orvane::component::cidr {

namespace {

using U128 = unsigned __int128;

U128 FamilyMax(bool v6) { return v6 ? ~U128{0} : U128{0xffffffffu}; }
int FamilyBits(bool v6) { return v6 ? 128 : 32; }

int CountTrailingZeros(U128 v, int bits) {
  if (v == 0) return bits;
  uint64_t lo = static_cast<uint64_t>(v);
  if (lo != 0) return std::countr_zero(lo);
  return 64 + std::countr_zero(static_cast<uint64_t>(v >> 64));
}

// floor(log2(v)) for v > 0.
int Log2(U128 v) {
  uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 127 - std::countl_zero(hi);
  return 63 - std::countl_zero(static_cast<uint64_t>(v));
}

}  // namespace

netip::Addr IpCidrSet::IP::ToAddr() const {
  if (!v6) {
    uint32_t x = static_cast<uint32_t>(val);
    return netip::AddrFrom4({static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                             static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i) b[15 - i] = static_cast<uint8_t>(val >> (8 * i));
  return netip::AddrFrom16(b);
}

IpCidrSet::IP IpCidrSet::IP::FromAddr(const netip::Addr& a) {
  IP ip;
  if (a.Is4()) {
    auto b = a.As4();
    ip.val = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return ip;
  }
  ip.v6 = true;
  for (uint8_t x : a.As16()) ip.val = (ip.val << 8) | x;
  return ip;
}

Status IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return Fail(p.error());
  return AddIpCidr(*p);
}

Status IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid() || prefix.Bits() > prefix.addr().BitLen()) {
    return Fail(Errorf("not valid ipcidr range: %s", prefix.String()));
  }
  IP base = IP::FromAddr(prefix.addr().WithZone(""));
  int host = FamilyBits(base.v6) - prefix.Bits();
  U128 host_mask = host >= 128 ? ~U128{0} : ((U128{1} << host) - 1);
  Range r;
  r.from = {base.v6, base.val & ~host_mask & FamilyMax(base.v6)};
  r.to = {base.v6, (base.val | host_mask) & FamilyMax(base.v6)};
  rr_.push_back(r);
  return Ok();
}

Status IpCidrSet::Merge() {
  for (const auto& r : rr_) {
    if (r.from.v6 != r.to.v6 || r.to < r.from) return Fail("invalid ipcidr range");
  }
  std::sort(rr_.begin(), rr_.end());
  std::vector<Range> out;
  for (const auto& r : rr_) {
    if (!out.empty()) {
      Range& cur = out.back();
      if (cur.to.v6 == r.from.v6 &&
          (cur.to.val == FamilyMax(cur.to.v6) || r.from.val <= cur.to.val + 1)) {
        if (cur.to < r.to) cur.to = r.to;
        continue;
      }
    }
    out.push_back(r);
  }
  rr_ = std::move(out);
  return Ok();
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  if (!ip.IsValid() || rr_.empty()) return false;
  IP x = IP::FromAddr(ip);
  auto it = std::upper_bound(rr_.begin(), rr_.end(), x,
                             [](const IP& v, const Range& r) { return v < r.from; });
  if (it == rr_.begin()) return false;
  --it;
  return it->to.v6 == x.v6 && x.val <= it->to.val;
}

bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto a = netip::ParseAddr(text);
  if (!a) return false;
  return IsContain(*a);
}

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& visit) const {
  for (const auto& r : rr_) {
    if (r.from.v6 != r.to.v6 || r.to < r.from) continue;
    bool v6 = r.from.v6;
    int bits = FamilyBits(v6);
    U128 from = r.from.val;
    const U128 to = r.to.val;
    for (;;) {
      int k;  // host bits of the next block
      if (from == 0 && to == FamilyMax(v6)) {
        k = bits;
      } else {
        k = std::min(CountTrailingZeros(from, bits), Log2(to - from + 1));
      }
      IP start{v6, from};
      if (!visit(netip::PrefixFrom(start.ToAddr(), bits - k))) return;
      U128 size_minus_one = k >= 128 ? ~U128{0} : ((U128{1} << k) - 1);
      U128 last = from + size_minus_one;
      if (last >= to) break;
      from = last + 1;
    }
  }
}

namespace {

Status Write16(trie::BinWriter& w, const IpCidrSet::IP& ip) {
  uint8_t b[16] = {};
  if (!ip.v6) {
    b[10] = b[11] = 0xff;
    bytes::StoreBE32(b + 12, static_cast<uint32_t>(ip.val));
  } else {
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(ip.val >> (8 * (15 - i)));
  }
  return w.Write(b, 16);
}

Result<IpCidrSet::IP> Read16(trie::BinReader& r) {
  uint8_t b[16];
  if (auto st = r.Read(b, 16); !st) return Fail(st.error());
  IpCidrSet::IP ip;
  bool mapped =
      std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    ip.val = bytes::LoadBE32(b + 12);
    return ip;
  }
  ip.v6 = true;
  for (uint8_t x : b) ip.val = (ip.val << 8) | x;
  return ip;
}

}  // namespace

Status IpCidrSet::WriteBin(trie::BinWriter& w) const {
  if (auto st = w.WriteU8(1); !st) return st;
  if (auto st = w.WriteU64(static_cast<uint64_t>(rr_.size())); !st) return st;
  for (const auto& r : rr_) {
    if (auto st = Write16(w, r.from); !st) return st;
    if (auto st = Write16(w, r.to); !st) return st;
  }
  return Ok();
}

Result<std::shared_ptr<IpCidrSet>> IpCidrSet::ReadBin(trie::BinReader& r) {
  auto version = r.ReadU8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");
  auto n = r.ReadI64();
  if (!n) return Fail(n.error());
  if (*n <= 0) return Fail("length is invalid");
  if (static_cast<uint64_t>(*n) > r.Remaining() / 32) {
    return Fail(r.Remaining() == 0 ? trie::ErrEOF() : trie::ErrUnexpectedEOF());
  }
  auto set = std::make_shared<IpCidrSet>();
  set->rr_.reserve(static_cast<size_t>(*n));
  for (int64_t i = 0; i < *n; ++i) {
    auto from = Read16(r);
    if (!from) return Fail(from.error());
    auto to = Read16(r);
    if (!to) return Fail(to.error());
    set->rr_.push_back({*from, *to});
  }
  return set;
}

}  // namespace orvane::component::cidr
