// The record of one connection or UDP flow on its way from an inbound to an outbound.
//
// An inbound creates it and fills source, destination and inbound fields; the sniffer, the DNS
// lookups, the process lookup and the rules add to it; groups and outbounds read it to dial; the
// connection tracker keeps it for statistics and reports it as JSON. It has no lock: the task that
// handles the connection writes it before and while dialing, and readers such as connection lists
// only read it afterwards. It travels as a shared pointer; operations that must not change the
// caller's record work on a copy (Clone, Pure).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/netaddr.h"
#include "common/netip/netip.h"
#include "constant/kinds.h"

namespace orvane::constant {

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

struct Metadata {
  NetWork net_work = NetWork::kTCP;
  Type type{};  // the first word, HTTP
  netip::Addr src_ip;
  netip::Addr dst_ip;
  // Country codes found by GeoIP rules; absent (JSON null) until a rule looks them up.
  std::optional<std::vector<std::string>> src_geo_ip;
  std::optional<std::vector<std::string>> dst_geo_ip;
  std::string src_ip_asn;
  std::string dst_ip_asn;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  netip::Addr in_ip;
  uint16_t in_port = 0;
  std::string in_name;
  std::string in_user;
  std::string rematch_name;
  // Destination host name without port; empty when the destination is only an address.
  std::string host;
  DNSMode dns_mode = DNSMode::kNormal;
  uint32_t uid = 0;
  std::string process;
  std::string process_path;
  std::string special_proxy;
  std::string special_rules;
  std::string remote_dst;
  uint8_t dscp = 0;
  // The addresses exactly as the inbound's socket reported them; never written to JSON.
  netip::NetAddrPtr raw_src_addr;
  netip::NetAddrPtr raw_dst_addr;
  std::string sniff_host;

  // "host:port" of the destination: Host, else the text of DstIP, else "<nil>"; IPv6 bracketed.
  std::string RemoteAddress() const;
  // "ip:port" of the source.
  std::string SourceAddress() const;
  // SrcIP unmapped with SrcPort; DstIP unmapped with DstPort (unset addresses stay unset).
  netip::AddrPort SourceAddrPort() const;
  netip::AddrPort AddrPort() const;
  // The source as log lines show it, with process and uid when known; the engine's name for the
  // engine's own connections.
  std::string SourceDetail() const;
  bool SourceValid() const { return src_port != 0 && src_ip.IsValid(); }
  bool Valid() const { return !host.empty() || dst_ip.IsValid(); }
  bool Resolved() const { return dst_ip.IsValid(); }
  constant::AddrType AddrType() const;
  // The name that domain rules match: the sniffed host when there is one.
  const std::string& RuleHost() const { return sniff_host.empty() ? host : sniff_host; }
  // Host, else the text of DstIP, else "<nil>" (no port).
  std::string String() const;
  // A UDP socket address of the unmapped destination; null for TCP or without DstIP.
  netip::NetAddrPtr UDPAddr() const;

  MetadataPtr Clone() const { return std::make_shared<Metadata>(*this); }

  // Sets the destination from "host:port". A text that cannot be split returns the split error
  // and changes nothing; a port that is not a 16-bit decimal number becomes 0.
  Status SetRemoteAddress(std::string_view addr);
  // Sets the destination from a network address: a wrapped address first, then the IP address
  // and port it holds (or the host name it holds), and otherwise its text form.
  Status SetRemoteAddr(const netip::NetAddrPtr& addr);
  // Exchanges the source and destination addresses, ports, ASN and GeoIP results.
  void SwapSrcDst();

  // The JSON form: every key, always, in the fixed order.
  void WriteJSON(jsonw::Writer& w) const;
  std::string MarshalJSON() const;
};

// For a destination whose address came from a mapping (redir-host or hosts), a copy without the
// host name so that it is dialed by address; any other record is returned itself.
MetadataPtr Pure(const MetadataPtr& m);

}  // namespace orvane::constant
