#include "listener/config/tun.h"

#include <algorithm>

namespace orvane::listener::config {

namespace S = structure;

namespace {

// Family first (IPv4 before IPv6), then the shorter prefix, then the address.
bool PrefixLess(const Prefix& a, const Prefix& b) {
  if (a.addr().Is4() != b.addr().Is4()) return a.addr().Is4();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.addr().Compare(b.addr()) < 0;
}

template <class T>
void Texts(jsonw::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& v : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(v);
    } else {
      w.String(v.String());
    }
  }
  w.EndArray();
}
template <class T>
void Uints(jsonw::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (auto v : list) w.Uint(v);
  w.EndArray();
}
void Ints(jsonw::Writer& w, const std::vector<int64_t>& list) {
  w.BeginArray();
  for (auto v : list) w.Int(v);
  w.EndArray();
}

}  // namespace

Status Prefix::UnmarshalText(std::string_view text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return Fail(p.error());
  static_cast<netip::Prefix&>(*this) = *p;
  return Ok();
}

Status Addr::UnmarshalText(std::string_view text) {
  auto a = netip::ParseAddr(text);
  if (!a) return Fail(a.error());
  static_cast<netip::Addr&>(*this) = *a;
  return Ok();
}

const S::Fields& Tun::StructureFields() {
  static const S::Fields f = {
      S::Field<&Tun::device>("Device", R"(inbound:"device,omitempty")"),
      S::Field<&Tun::stack>("Stack", R"(inbound:"stack,omitempty")"),
      S::Field<&Tun::dns_hijack>("DnsHijack", R"(inbound:"dns-hijack,omitempty")"),
      S::Field<&Tun::auto_route>("AutoRoute", R"(inbound:"auto-route,omitempty")"),
      S::Field<&Tun::auto_detect_interface>("AutoDetectInterface",
                                            R"(inbound:"auto-detect-interface,omitempty")"),
      S::Field<&Tun::mtu>("Mtu", R"(inbound:"mtu,omitempty")"),
      S::Field<&Tun::gso>("Gso", R"(inbound:"gso,omitempty")"),
      S::Field<&Tun::gso_max_size>("GsoMaxSize", R"(inbound:"gso-max-size,omitempty")"),
      S::Field<&Tun::inet4_address>("Inet4Address", R"(inbound:"inet4-address,omitempty")"),
      S::Field<&Tun::inet6_address>("Inet6Address", R"(inbound:"inet6-address,omitempty")"),
      S::Field<&Tun::iproute2_table_index>("Iproute2TableIndex",
                                           R"(inbound:"iproute2-table-index,omitempty")"),
      S::Field<&Tun::iproute2_rule_index>("Iproute2RuleIndex",
                                          R"(inbound:"iproute2-rule-index,omitempty")"),
      S::Field<&Tun::auto_redirect>("AutoRedirect", R"(inbound:"auto-redirect,omitempty")"),
      S::Field<&Tun::auto_redirect_input_mark>("AutoRedirectInputMark",
                                               R"(inbound:"auto-redirect-input-mark,omitempty")"),
      S::Field<&Tun::auto_redirect_output_mark>("AutoRedirectOutputMark",
                                                R"(inbound:"auto-redirect-output-mark,omitempty")"),
      S::Field<&Tun::auto_redirect_iproute2_fallback_rule_index>(
          "AutoRedirectIproute2FallbackRuleIndex",
          R"(inbound:"auto-redirect-iproute2-fallback-rule-index,omitempty")"),
      S::Field<&Tun::loopback_address>("LoopbackAddress",
                                       R"(inbound:"loopback-address,omitempty")"),
      S::Field<&Tun::strict_route>("StrictRoute", R"(inbound:"strict-route,omitempty")"),
      S::Field<&Tun::route_address>("RouteAddress", R"(inbound:"route-address,omitempty")"),
      S::Field<&Tun::route_address_set>("RouteAddressSet",
                                        R"(inbound:"route-address-set,omitempty")"),
      S::Field<&Tun::route_exclude_address>("RouteExcludeAddress",
                                            R"(inbound:"route-exclude-address,omitempty")"),
      S::Field<&Tun::route_exclude_address_set>("RouteExcludeAddressSet",
                                                R"(inbound:"route-exclude-address-set,omitempty")"),
      S::Field<&Tun::include_interface>("IncludeInterface",
                                        R"(inbound:"include-interface,omitempty")"),
      S::Field<&Tun::exclude_interface>("ExcludeInterface",
                                        R"(inbound:"exclude-interface,omitempty")"),
      S::Field<&Tun::include_uid>("IncludeUid", R"(inbound:"include-uid,omitempty")"),
      S::Field<&Tun::include_uid_range>("IncludeUidRange",
                                        R"(inbound:"include-uid-range,omitempty")"),
      S::Field<&Tun::exclude_uid>("ExcludeUid", R"(inbound:"exclude-uid,omitempty")"),
      S::Field<&Tun::exclude_uid_range>("ExcludeUidRange",
                                        R"(inbound:"exclude-uid-range,omitempty")"),
      S::Field<&Tun::exclude_src_port>("ExcludeSrcPort", R"(inbound:"exclude-src-port,omitempty")"),
      S::Field<&Tun::exclude_src_port_range>("ExcludeSrcPortRange",
                                             R"(inbound:"exclude-src-port-range,omitempty")"),
      S::Field<&Tun::exclude_dst_port>("ExcludeDstPort", R"(inbound:"exclude-dst-port,omitempty")"),
      S::Field<&Tun::exclude_dst_port_range>("ExcludeDstPortRange",
                                             R"(inbound:"exclude-dst-port-range,omitempty")"),
      S::Field<&Tun::include_android_user>("IncludeAndroidUser",
                                           R"(inbound:"include-android-user,omitempty")"),
      S::Field<&Tun::include_package>("IncludePackage", R"(inbound:"include-package,omitempty")"),
      S::Field<&Tun::exclude_package>("ExcludePackage", R"(inbound:"exclude-package,omitempty")"),
      S::Field<&Tun::include_mac_address>("IncludeMacAddress",
                                          R"(inbound:"include-mac-address,omitempty")"),
      S::Field<&Tun::exclude_mac_address>("ExcludeMacAddress",
                                          R"(inbound:"exclude-mac-address,omitempty")"),
      S::Field<&Tun::endpoint_independent_nat>("EndpointIndependentNat",
                                               R"(inbound:"endpoint-independent-nat,omitempty")"),
      S::Field<&Tun::udp_timeout>("UdpTimeout", R"(inbound:"udp-timeout,omitempty")"),
      S::Field<&Tun::icmp_timeout>("IcmpTimeout", R"(inbound:"icmp-timeout,omitempty")"),
      S::Field<&Tun::disable_icmp_forwarding>("DisableIcmpForwarding",
                                              R"(inbound:"disable-icmp-forwarding,omitempty")"),
      S::Field<&Tun::file_descriptor>("FileDescriptor", R"(inbound:"file-descriptor,omitempty")"),
      S::Field<&Tun::inet4_route_address>("Inet4RouteAddress",
                                          R"(inbound:"inet4-route-address,omitempty")"),
      S::Field<&Tun::inet6_route_address>("Inet6RouteAddress",
                                          R"(inbound:"inet6-route-address,omitempty")"),
      S::Field<&Tun::inet4_route_exclude_address>(
          "Inet4RouteExcludeAddress", R"(inbound:"inet4-route-exclude-address,omitempty")"),
      S::Field<&Tun::inet6_route_exclude_address>(
          "Inet6RouteExcludeAddress", R"(inbound:"inet6-route-exclude-address,omitempty")"),
      S::Field<&Tun::recvmsgx>("Recvmsgx", R"(inbound:"recvmsgx,omitempty")"),
      S::Field<&Tun::sendmsgx>("Sendmsgx", R"(inbound:"sendmsgx,omitempty")"),
  };
  return f;
}

void Sort(Tun& t) {
  std::sort(t.dns_hijack.begin(), t.dns_hijack.end());
  std::sort(t.inet4_address.begin(), t.inet4_address.end(), PrefixLess);
  std::sort(t.inet6_address.begin(), t.inet6_address.end(), PrefixLess);
  std::sort(t.route_address.begin(), t.route_address.end(), PrefixLess);
  std::sort(t.route_address_set.begin(), t.route_address_set.end());
  std::sort(t.route_exclude_address.begin(), t.route_exclude_address.end(), PrefixLess);
  std::sort(t.route_exclude_address_set.begin(), t.route_exclude_address_set.end());
  std::sort(t.include_interface.begin(), t.include_interface.end());
  std::sort(t.exclude_interface.begin(), t.exclude_interface.end());
  std::sort(t.include_uid.begin(), t.include_uid.end());
  std::sort(t.include_uid_range.begin(), t.include_uid_range.end());
  std::sort(t.exclude_uid.begin(), t.exclude_uid.end());
  std::sort(t.exclude_uid_range.begin(), t.exclude_uid_range.end());
  std::sort(t.include_android_user.begin(), t.include_android_user.end());
  std::sort(t.include_package.begin(), t.include_package.end());
  std::sort(t.exclude_package.begin(), t.exclude_package.end());
  std::sort(t.include_mac_address.begin(), t.include_mac_address.end());
  std::sort(t.exclude_mac_address.begin(), t.exclude_mac_address.end());
  std::sort(t.inet4_route_address.begin(), t.inet4_route_address.end(), PrefixLess);
  std::sort(t.inet6_route_address.begin(), t.inet6_route_address.end(), PrefixLess);
  std::sort(t.inet4_route_exclude_address.begin(), t.inet4_route_exclude_address.end(), PrefixLess);
  std::sort(t.inet6_route_exclude_address.begin(), t.inet6_route_exclude_address.end(), PrefixLess);
}

bool Equal(const Tun& a, const Tun& b) { return a == b; }

void WriteJSON(jsonw::Writer& w, const Tun& t, bool with_enable) {
  if (with_enable) w.Key("enable").Bool(t.enable);
  w.Key("device").String(t.device);
  w.Key("stack").String(constant::MarshalText(t.stack.value));
  w.Key("dns-hijack");
  Texts(w, t.dns_hijack);
  w.Key("auto-route").Bool(t.auto_route);
  w.Key("auto-detect-interface").Bool(t.auto_detect_interface);
  if (!(t.mtu == 0)) {
    w.Key("mtu").Uint(t.mtu);
  }
  if (!(!t.gso)) {
    w.Key("gso").Bool(t.gso);
  }
  if (!(t.gso_max_size == 0)) {
    w.Key("gso-max-size").Uint(t.gso_max_size);
  }
  if (!(t.inet4_address.empty())) {
    w.Key("inet4-address");
    Texts(w, t.inet4_address);
  }
  if (!(t.inet6_address.empty())) {
    w.Key("inet6-address");
    Texts(w, t.inet6_address);
  }
  if (!(t.iproute2_table_index == 0)) {
    w.Key("iproute2-table-index").Int(t.iproute2_table_index);
  }
  if (!(t.iproute2_rule_index == 0)) {
    w.Key("iproute2-rule-index").Int(t.iproute2_rule_index);
  }
  if (!(!t.auto_redirect)) {
    w.Key("auto-redirect").Bool(t.auto_redirect);
  }
  if (!(t.auto_redirect_input_mark == 0)) {
    w.Key("auto-redirect-input-mark").Uint(t.auto_redirect_input_mark);
  }
  if (!(t.auto_redirect_output_mark == 0)) {
    w.Key("auto-redirect-output-mark").Uint(t.auto_redirect_output_mark);
  }
  if (!(t.auto_redirect_iproute2_fallback_rule_index == 0)) {
    w.Key("auto-redirect-iproute2-fallback-rule-index")
        .Int(t.auto_redirect_iproute2_fallback_rule_index);
  }
  if (!(t.loopback_address.empty())) {
    w.Key("loopback-address");
    Texts(w, t.loopback_address);
  }
  if (!(!t.strict_route)) {
    w.Key("strict-route").Bool(t.strict_route);
  }
  if (!(t.route_address.empty())) {
    w.Key("route-address");
    Texts(w, t.route_address);
  }
  if (!(t.route_address_set.empty())) {
    w.Key("route-address-set");
    Texts(w, t.route_address_set);
  }
  if (!(t.route_exclude_address.empty())) {
    w.Key("route-exclude-address");
    Texts(w, t.route_exclude_address);
  }
  if (!(t.route_exclude_address_set.empty())) {
    w.Key("route-exclude-address-set");
    Texts(w, t.route_exclude_address_set);
  }
  if (!(t.include_interface.empty())) {
    w.Key("include-interface");
    Texts(w, t.include_interface);
  }
  if (!(t.exclude_interface.empty())) {
    w.Key("exclude-interface");
    Texts(w, t.exclude_interface);
  }
  if (!(t.include_uid.empty())) {
    w.Key("include-uid");
    Uints(w, t.include_uid);
  }
  if (!(t.include_uid_range.empty())) {
    w.Key("include-uid-range");
    Texts(w, t.include_uid_range);
  }
  if (!(t.exclude_uid.empty())) {
    w.Key("exclude-uid");
    Uints(w, t.exclude_uid);
  }
  if (!(t.exclude_uid_range.empty())) {
    w.Key("exclude-uid-range");
    Texts(w, t.exclude_uid_range);
  }
  if (!(t.exclude_src_port.empty())) {
    w.Key("exclude-src-port");
    Uints(w, t.exclude_src_port);
  }
  if (!(t.exclude_src_port_range.empty())) {
    w.Key("exclude-src-port-range");
    Texts(w, t.exclude_src_port_range);
  }
  if (!(t.exclude_dst_port.empty())) {
    w.Key("exclude-dst-port");
    Uints(w, t.exclude_dst_port);
  }
  if (!(t.exclude_dst_port_range.empty())) {
    w.Key("exclude-dst-port-range");
    Texts(w, t.exclude_dst_port_range);
  }
  if (!(t.include_android_user.empty())) {
    w.Key("include-android-user");
    Ints(w, t.include_android_user);
  }
  if (!(t.include_package.empty())) {
    w.Key("include-package");
    Texts(w, t.include_package);
  }
  if (!(t.exclude_package.empty())) {
    w.Key("exclude-package");
    Texts(w, t.exclude_package);
  }
  if (!(t.include_mac_address.empty())) {
    w.Key("include-mac-address");
    Texts(w, t.include_mac_address);
  }
  if (!(t.exclude_mac_address.empty())) {
    w.Key("exclude-mac-address");
    Texts(w, t.exclude_mac_address);
  }
  if (!(!t.endpoint_independent_nat)) {
    w.Key("endpoint-independent-nat").Bool(t.endpoint_independent_nat);
  }
  if (!(t.udp_timeout == 0)) {
    w.Key("udp-timeout").Int(t.udp_timeout);
  }
  if (!(t.icmp_timeout == 0)) {
    w.Key("icmp-timeout").Int(t.icmp_timeout);
  }
  if (!(!t.disable_icmp_forwarding)) {
    w.Key("disable-icmp-forwarding").Bool(t.disable_icmp_forwarding);
  }
  w.Key("file-descriptor").Int(t.file_descriptor);
  if (!(t.inet4_route_address.empty())) {
    w.Key("inet4-route-address");
    Texts(w, t.inet4_route_address);
  }
  if (!(t.inet6_route_address.empty())) {
    w.Key("inet6-route-address");
    Texts(w, t.inet6_route_address);
  }
  if (!(t.inet4_route_exclude_address.empty())) {
    w.Key("inet4-route-exclude-address");
    Texts(w, t.inet4_route_exclude_address);
  }
  if (!(t.inet6_route_exclude_address.empty())) {
    w.Key("inet6-route-exclude-address");
    Texts(w, t.inet6_route_exclude_address);
  }
  if (!(!t.recvmsgx)) {
    w.Key("recvmsgx").Bool(t.recvmsgx);
  }
  if (!(!t.sendmsgx)) {
    w.Key("sendmsgx").Bool(t.sendmsgx);
  }
}

std::string MarshalJSON(const Tun& t) {
  jsonw::Writer w;
  w.BeginObject();
  WriteJSON(w, t);
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::listener::config
