// The TUN settings record: everything a TUN listener is started with, whether it comes from the
// top-level `tun` section or from a "tun" entry of `listeners`.
//
// The registry keeps at most one TUN listener for the top-level section. It sorts every new record
// (Sort) and compares it with the last one (Equal): an equal record only reloads the running
// listener, any difference replaces it. Lists whose order carries meaning (loopback addresses,
// the port exclusions) are not sorted, so a change of their order counts as a change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/jsonw/jsonw.h"
#include "common/netip/netip.h"
#include "common/structure/structure.h"
#include "constant/kinds.h"

namespace orvane::listener::config {

// A prefix as the record holds it: the address keeps its host bits (198.18.0.1/30 stays so).
struct Prefix : netip::Prefix {
  Prefix() = default;
  Prefix(netip::Prefix p) : netip::Prefix(p) {}  // NOLINT: a prefix is one
  Status UnmarshalText(std::string_view text);
};
struct Addr : netip::Addr {
  Addr() = default;
  Addr(netip::Addr a) : netip::Addr(std::move(a)) {}  // NOLINT: an address is one
  Status UnmarshalText(std::string_view text);
};
// The network stack, read without regard to case and written "gVisor", "System" or "Mixed".
struct Stack {
  constant::TUNStack value = constant::TUNStack::kGvisor;
  Status UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, value); }
  friend bool operator==(const Stack&, const Stack&) = default;
};

struct Tun {
  bool enable = false;
  std::string device;
  Stack stack;
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
  uint32_t mtu = 0;
  bool gso = false;
  uint32_t gso_max_size = 0;
  std::vector<Prefix> inet4_address;
  std::vector<Prefix> inet6_address;
  int64_t iproute2_table_index = 0;
  int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  int64_t auto_redirect_iproute2_fallback_rule_index = 0;
  std::vector<Addr> loopback_address;
  bool strict_route = false;
  std::vector<Prefix> route_address;
  std::vector<std::string> route_address_set;
  std::vector<Prefix> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<uint32_t> include_uid;
  std::vector<std::string> include_uid_range;
  std::vector<uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  std::vector<uint16_t> exclude_src_port;
  std::vector<std::string> exclude_src_port_range;
  std::vector<uint16_t> exclude_dst_port;
  std::vector<std::string> exclude_dst_port_range;
  std::vector<int64_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::vector<std::string> include_mac_address;
  std::vector<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  int64_t udp_timeout = 0;
  int64_t icmp_timeout = 0;
  bool disable_icmp_forwarding = false;
  int64_t file_descriptor = 0;
  std::vector<Prefix> inet4_route_address;
  std::vector<Prefix> inet6_route_address;
  std::vector<Prefix> inet4_route_exclude_address;
  std::vector<Prefix> inet6_route_exclude_address;
  bool recvmsgx = false;
  bool sendmsgx = false;

  // The keys of a "tun" entry of `listeners` (tag "inbound"): every field but `enable`, which
  // such an entry never has.
  static const structure::Fields& StructureFields();
  friend bool operator==(const Tun&, const Tun&) = default;
};

// Sorts the order-free lists in place: texts by their bytes, numbers by value, prefixes by family
// (IPv4 first), then length (shorter first), then address. Duplicates stay.
void Sort(Tun& t);
// Every field equal; lists element by element in their order.
bool Equal(const Tun& a, const Tun& b);

// The record's members under its configuration keys, into an open object; keys marked optional
// are left out when zero or empty. `enable` is written only when with_enable is set.
void WriteJSON(jsonw::Writer& w, const Tun& t, bool with_enable = true);
std::string MarshalJSON(const Tun& t);

}  // namespace orvane::listener::config
