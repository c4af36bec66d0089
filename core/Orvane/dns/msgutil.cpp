/*
 * Works on messages that are already decoded: it ages or sets record TTLs, builds an empty reply,
 * and turns answers into addresses or a short log text. TTL updates go section by section, each
 * measured against that section's own smallest TTL. The log text lists addresses, except for HTTPS
 * questions, where it sums up the service parameters, including the public name dug out of the ECH
 * bytes.
 */
#include "dns/msgutil.h"

#include <optional>

namespace orvane::dns {

namespace {

// The public name of the first configuration of an ECH configuration list (version 0xfe0d;
// configurations of other versions are skipped), or nothing when the list does not parse.
std::optional<std::string> EchPublicName(std::span<const uint8_t> b) {
  // Big endian, without a bounds check, so callers first make sure two bytes are there.
  auto u16 = [](std::span<const uint8_t> s, size_t at) {
    return static_cast<size_t>(s[at] << 8 | s[at + 1]);
  };
  if (b.size() < 2 || u16(b, 0) != b.size() - 2) return std::nullopt;
  std::span<const uint8_t> rest = b.subspan(2);
  std::optional<std::string> first;
  while (!rest.empty()) {
    if (rest.size() < 4) return std::nullopt;
    size_t version = u16(rest, 0), length = u16(rest, 2);
    if (rest.size() < length + 4) return std::nullopt;
    if (version == 0xfe0d) {
      // Every field is read within the remaining input, as far as the extensions block.
      std::span<const uint8_t> c = rest.subspan(4);
      size_t p = 0;
      // p moves only after a check that the bytes exist, so it never passes c.size() and the
      // unsigned subtraction cannot wrap.
      auto need = [&](size_t n) { return c.size() - p >= n; };
      if (!need(3)) return std::nullopt;
      p += 3;                                    // config id, KEM id
      for (int block = 0; block < 2; ++block) {  // public key, cipher suites
        if (!need(2)) return std::nullopt;
        size_t n = u16(c, p);
        p += 2;
        if (!need(n)) return std::nullopt;
        // A cipher suite is a pair of 2-byte ids, so the block's length must be a multiple of 4.
        if (block == 1 && n % 4 != 0) return std::nullopt;
        p += n;
      }
      if (!need(2)) return std::nullopt;
      ++p;  // maximum name length
      size_t name_len = c[p++];
      if (!need(name_len)) return std::nullopt;
      std::string name(reinterpret_cast<const char*>(&c[p]), name_len);
      p += name_len;
      if (!need(2)) return std::nullopt;
      size_t ext = u16(c, p);
      p += 2;
      if (!need(ext)) return std::nullopt;
      // Extensions are only walked to check that their lengths fill the block exactly; their
      // content is not used.
      for (size_t e = p, end = p + ext; e < end;) {
        if (end - e < 4) return std::nullopt;
        size_t n = u16(c, e + 2);
        e += 4;
        if (end - e < n) return std::nullopt;
        e += n;
      }
      // The loop goes on after the first name, so a malformed later configuration still makes the
      // whole list yield nothing.
      if (!first) first = std::move(name);
    }
    rest = rest.subspan(length + 4);
  }
  return first;
}

}  // namespace

uint32_t MinimalTTL(std::span<const RR> records) {
  if (records.empty()) return 0;
  uint32_t m = records[0].ttl;
  for (const auto& rr : records) m = std::min(m, rr.ttl);
  return m;
}

// With ttl 300, section_min 60 and remaining 45, 15 seconds have passed and the result is 285. If
// remaining is 90, the unsigned difference wraps, t becomes 330, and the old 300 is kept, so a TTL
// is not raised except from 0 to 1.
uint32_t UpdatedTTL(uint32_t ttl, uint32_t section_min, uint32_t remaining) {
  const uint32_t d = section_min - remaining;
  const uint32_t t = ttl - d;
  if (t == 0) return 1;
  return t <= ttl ? t : ttl;
}

void UpdateTTL(std::span<RR> records, uint32_t remaining) {
  if (records.empty()) return;
  // Taken before the loop, which overwrites the TTLs it is computed from.
  const uint32_t min = MinimalTTL(records);
  for (auto& rr : records) rr.ttl = UpdatedTTL(rr.ttl, min, remaining);
}

void UpdateMsgTTL(Msg& m, uint32_t remaining) {
  UpdateTTL(m.answers, remaining);
  UpdateTTL(m.authority, remaining);
  UpdateTTL(m.additional, remaining);
}

void SetMsgTTL(Msg& m, uint32_t ttl) {
  for (auto& rr : m.answers) rr.ttl = ttl;
  for (auto& rr : m.authority) rr.ttl = ttl;
  // An OPT record keeps EDNS flags and version in its TTL field, which a plain TTL would
  // overwrite.
  for (auto& rr : m.additional)
    if (rr.type != kTypeOPT) rr.ttl = ttl;
}

bool IsIPRequest(const Question& q) {
  return q.cls == kClassINET && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
}

Msg HandleMsgWithEmptyAnswer(const Msg& request) {
  Msg m;
  m.SetReply(request);
  m.header.authoritative = true;
  m.header.recursion_available = true;
  return m;
}

std::vector<netip::Addr> MsgToIP(const Msg& m) {
  std::vector<netip::Addr> ips;
  for (const auto& rr : m.answers) {
    const netip::Addr* a = nullptr;
    if (auto* v = std::get_if<A>(&rr.data)) a = &v->addr;
    if (auto* v = std::get_if<AAAA>(&rr.data)) a = &v->addr;
    if (a && a->IsValid()) ips.push_back(a->Unmap());
  }
  return ips;
}

// Gives text such as "alpn:h3,h2;pn:example.com;ipv4hint", or an empty string when nothing is
// found. Across all HTTPS answers the first non-empty alpn list and the first ECH list that yields
// a name win.
std::string MsgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::optional<std::string> public_name;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.answers) {
    auto* svcb = std::get_if<SVCB>(&rr.data);
    if (rr.type != kTypeHTTPS || !svcb) continue;
    for (const auto& p : svcb->params) {
      switch (p.key) {
        case kSvcAlpn:
          if (alpn.empty()) alpn = SvcAlpnIds(p);
          break;
        case kSvcEch:
          if (!public_name && !p.value.empty()) public_name = EchPublicName(p.value);
          break;
        case kSvcIpv4Hint:
          v4 = v4 || !p.value.empty();
          break;
        case kSvcIpv6Hint:
          v6 = v6 || !p.value.empty();
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) {
    std::string s = "alpn:";
    for (size_t i = 0; i < alpn.size(); ++i) s += (i ? "," : "") + alpn[i];
    parts.push_back(std::move(s));
  }
  if (public_name) parts.push_back("pn:" + *public_name);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string MsgToLogString(const Msg& m) {
  // Only the first question decides the form; without one the type text stays empty.
  std::string t = m.questions.empty() ? "" : TypeString(m.questions.front().type);
  if (!m.questions.empty() && m.questions.front().type == kTypeHTTPS)
    return "[" + MsgToHTTPSRRInfo(m) + "] " + t;
  std::string s = "[";
  bool first = true;
  for (const auto& ip : MsgToIP(m)) {
    if (!first) s += ' ';
    s += ip.String();
    first = false;
  }
  return s + "] " + t;
}

}  // namespace orvane::dns
