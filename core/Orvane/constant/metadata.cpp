/*
 * Turns a connection record into text, socket addresses and JSON, and sets its destination from a
 * text or a network address. The destination may be a host name, an IP address or both: the host
 * wins for display and address type, while AddrPort and UDPAddr look at the IP alone.
 * SetRemoteAddr tries the structured forms first and ends in SetRemoteAddress, which parses text.
 * Nothing here locks.
 */
#include "constant/metadata.h"

#include <charconv>

#include "common/gofmt/gofmt.h"
#include "common/netip/hostport.h"
#include "constant/inbound_type.h"
#include "constant/version.h"

namespace orvane::constant {
namespace {

// to_chars writes no terminator, so the string is cut at r.ptr; the longest value, 65535, takes
// five of the eight bytes.
std::string PortText(uint16_t p) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, p);
  return std::string(buf, r.ptr);
}

// Decimal digits only, at most 16 bits.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit so that v cannot wrap: it is at most 65535 before a step and at most
    // 655359 after it. The text 65536 passes at 6553 and is refused at the last digit.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

void WriteAddr(jsonw::Writer& w, const netip::Addr& a) {
  if (!a.IsValid()) {
    w.String("");
    return;
  }
  std::string s;
  a.AppendTo(s);
  w.String(s);
}

}  // namespace

std::string Metadata::RemoteAddress() const {
  std::string h;
  if (!host.empty()) {
    h = host;
  } else if (dst_ip.IsValid()) {
    h = dst_ip.String();
  } else {
    h = "<nil>";
  }
  return netip::JoinHostPort(h, PortText(dst_port));
}

std::string Metadata::SourceAddress() const {
  return netip::JoinHostPort(src_ip.String(), PortText(src_port));
}

netip::AddrPort Metadata::SourceAddrPort() const { return {src_ip.Unmap(), src_port}; }

netip::AddrPort Metadata::AddrPort() const { return {dst_ip.Unmap(), dst_port}; }

std::string Metadata::SourceDetail() const {
  if (type == Type::kInner) return std::string(kName);
  std::string s = SourceAddress();
  if (!process.empty() && uid != 0) return gofmt::Sprintf("%s(%s, uid=%d)", s, process, uid);
  if (uid != 0) return gofmt::Sprintf("%s(uid=%d)", s, uid);
  if (!process.empty()) return gofmt::Sprintf("%s(%s)", s, process);
  return s;
}

constant::AddrType Metadata::AddrType() const {
  if (!host.empty() || !dst_ip.IsValid()) return constant::AddrType::kDomainName;
  if (dst_ip.Is4()) return constant::AddrType::kIPv4;
  return constant::AddrType::kIPv6;
}

std::string Metadata::String() const {
  if (!host.empty()) return host;
  if (dst_ip.IsValid()) return dst_ip.String();
  return "<nil>";
}

netip::NetAddrPtr Metadata::UDPAddr() const {
  if (net_work != NetWork::kUDP || !dst_ip.IsValid()) return nullptr;
  return netip::UDPAddrFrom({dst_ip.Unmap(), dst_port});
}

Status Metadata::SetRemoteAddress(std::string_view addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  uint16_t port = ParsePort(hp->port).value_or(0);
  // An IP text clears the host and a name clears the IP, so the old destination does not linger
  // beside the new one.
  if (auto ip = netip::ParseAddr(hp->host)) {
    host.clear();
    dst_ip = ip->Unmap();
  } else {
    host = std::move(hp->host);
    dst_ip = {};
  }
  dst_port = port;
  return Ok();
}

Status Metadata::SetRemoteAddr(const netip::NetAddrPtr& addr) {
  if (!addr) return Ok();
  // Recursion tries the innermost wrapped address first; its error is dropped and the outer
  // address gets its turn.
  if (auto raw = addr->RawAddr()) {
    if (SetRemoteAddr(raw)) return Ok();
  }
  // Port 0 counts as no answer and leads to the text form below. Unlike SetRemoteAddress, this
  // branch sets the IP or the host and leaves the other as it was.
  if (auto ap = addr->GetAddrPort(); ap && ap->port() != 0) {
    dst_port = ap->port();
    if (ap->addr().IsValid()) {
      dst_ip = ap->addr().Unmap();
      return Ok();
    }
    if (auto name = addr->AddrString()) {
      host = std::move(*name);
      return Ok();
    }
  }
  return SetRemoteAddress(addr->String());
}

void Metadata::SwapSrcDst() {
  std::swap(src_ip, dst_ip);
  std::swap(src_port, dst_port);
  std::swap(src_ip_asn, dst_ip_asn);
  std::swap(src_geo_ip, dst_geo_ip);
}

void Metadata::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject();
  w.Key("network").String(constant::String(net_work));
  w.Key("type").String(constant::String(type));
  w.Key("sourceIP");
  WriteAddr(w, src_ip);
  w.Key("destinationIP");
  WriteAddr(w, dst_ip);
  w.Key("sourceGeoIP").Strings(src_geo_ip);
  w.Key("destinationGeoIP").Strings(dst_geo_ip);
  w.Key("sourceIPASN").String(src_ip_asn);
  w.Key("destinationIPASN").String(dst_ip_asn);
  w.Key("sourcePort").String(PortText(src_port));
  w.Key("destinationPort").String(PortText(dst_port));
  w.Key("inboundIP");
  WriteAddr(w, in_ip);
  w.Key("inboundPort").String(PortText(in_port));
  w.Key("inboundName").String(in_name);
  w.Key("inboundUser").String(in_user);
  w.Key("rematchName").String(rematch_name);
  w.Key("host").String(host);
  w.Key("dnsMode").String(constant::String(dns_mode));
  w.Key("uid").Uint(uid);
  w.Key("process").String(process);
  w.Key("processPath").String(process_path);
  w.Key("specialProxy").String(special_proxy);
  w.Key("specialRules").String(special_rules);
  w.Key("remoteDestination").String(remote_dst);
  w.Key("dscp").Uint(dscp);
  w.Key("sniffHost").String(sniff_host);
  w.EndObject();
}

std::string Metadata::MarshalJSON() const {
  jsonw::Writer w(640);
  WriteJSON(w);
  return w.Take();
}

MetadataPtr Pure(const MetadataPtr& m) {
  // Needs a non-null record. The host is cleared on a copy because other holders of the shared
  // pointer still read it.
  if ((m->dns_mode == DNSMode::kMapping || m->dns_mode == DNSMode::kHosts) && m->dst_ip.IsValid()) {
    auto copy = m->Clone();
    copy->host.clear();
    return copy;
  }
  return m;
}

}  // namespace orvane::constant
