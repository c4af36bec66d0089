#include "config/raw_config.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "common/netip/hostport.h"
#include "common/strings/strings.h"
#include "component/age/age.h"
#include "config/defaults.h"
#include "constant/downloads.h"

namespace orvane::config {

namespace json = boost::json;

namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? s.npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class E>
struct IsStringMap<std::map<std::string, E>> : std::true_type {};

struct Probe {
  template <class T>
  void operator()(const char*, T&, unsigned = 0) {}
};
template <class T>
concept Section = requires(T& t, Probe& p) {
  t.Visit(p);
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, netip::Prefix>)
    return "netip.Prefix";
  else if constexpr (std::is_same_v<T, netip::Addr>)
    return "netip.Addr";
  else if constexpr (std::is_same_v<T, json::object>)
    return "map[string]interface {}";
  else if constexpr (IsVector<T>::value)
    return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value)
    return TypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value)
    return "map[string]" + TypeName<typename T::mapped_type>();
  else
    return "struct";
}

// The YAML tag a decoded value came from, for messages.
std::string_view Tag(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "!!null";
    case json::kind::bool_:
      return "!!bool";
    case json::kind::int64:
    case json::kind::uint64:
      return "!!int";
    case json::kind::double_:
      return "!!float";
    case json::kind::string:
      return "!!str";
    case json::kind::array:
      return "!!seq";
    case json::kind::object:
      return "!!map";
  }
  return "!!str";
}

// The text of a scalar as a text field reads it.
std::optional<std::string> ScalarText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_: {
      std::string s = json::serialize(v);
      return s;
    }
    default:
      return std::nullopt;
  }
}

template <class T>
Status TypeError(const json::value& v, const std::string& path) {
  std::string shown;
  if (auto t = ScalarText(v)) shown = " `" + *t + "`";
  return Fail(Errorf("yaml: unmarshal errors:\n  %s: cannot unmarshal %s%s into %s", path, Tag(v),
                     shown, TypeName<T>()));
}

template <class T>
Status Decode(const json::value& v, T& out, const std::string& path);

template <class S>
struct SectionDecoder {
  const json::object& obj;
  std::string prefix;
  Status st;
  template <class T>
  void operator()(const char* key, T& field, unsigned = 0) {
    if (!st) return;
    auto it = obj.find(key);
    if (it == obj.end()) return;
    st = Decode(it->value(), field, prefix + key);
  }
};

template <class E>
Status DecodeEnum(const json::value& v, E& out, const std::string& path) {
  auto text = ScalarText(v);
  if (!text) return TypeError<std::string>(v, path);
  if constexpr (std::is_same_v<E, component::process::FindProcessMode>) {
    auto m = component::process::ParseFindProcessMode(*text);
    if (!m) return Fail(m.error());
    out = *m;
    return Ok();
  } else if constexpr (std::is_same_v<E, log::LogLevel>) {
    return log::UnmarshalText(*text, &out);
  } else if constexpr (std::is_same_v<E, tunnel::TunnelMode>) {
    return tunnel::UnmarshalText(*text, out);
  } else {
    return constant::UnmarshalText(*text, out);
  }
}

template <class T>
Status Decode(const json::value& v, T& out, const std::string& path) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Decode(v, *out, path);
  } else if constexpr (Section<T>) {
    // An empty section ("dns:" with every key commented out) keeps its defaults.
    if (v.is_null()) return Ok();
    if (!v.is_object()) return TypeError<T>(v, path);
    SectionDecoder<T> d{v.get_object(), path + "."};
    out.Visit(d);
    return d.st;
  } else if constexpr (std::is_same_v<T, RawConfig>) {
    static_assert(!std::is_same_v<T, T>, "top level decoded by UnmarshalRawConfig");
  } else if constexpr (std::is_same_v<T, RawTunnel>) {
    if (auto s = out.UnmarshalValue(v); !s) return Fail(Errorf("%s: %s", path, s.error()));
    return Ok();
  } else if (v.is_null()) {
    out = T{};
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return TypeError<T>(v, path);
    out = v.get_bool();
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (v.is_int64()) {
      int64_t i = v.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<uint64_t>(i) > L::max()) return TypeError<T>(v, path);
      }
      out = static_cast<T>(i);
      return Ok();
    }
    if (v.is_uint64()) {
      if (v.get_uint64() > static_cast<uint64_t>(L::max())) return TypeError<T>(v, path);
      out = static_cast<T>(v.get_uint64());
      return Ok();
    }
    if (v.is_double()) {
      double d = v.get_double();
      // The upper bound is one past the maximum: a 64-bit maximum rounds up to 2^63 (or 2^64)
      // as a double, which is already out of range.
      if (std::trunc(d) == d && d >= static_cast<double>(L::min()) &&
          d < static_cast<double>(L::max()) + 1.0) {
        out = static_cast<T>(d);
        return Ok();
      }
    }
    return TypeError<T>(v, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto t = ScalarText(v);
    if (!t) return TypeError<T>(v, path);
    out = std::move(*t);
    return Ok();
  } else if constexpr (std::is_same_v<T, netip::Prefix>) {
    auto t = ScalarText(v);
    if (!t) return TypeError<T>(v, path);
    auto p = netip::ParsePrefix(*t);
    if (!p) return Fail(p.error());
    out = *p;
    return Ok();
  } else if constexpr (std::is_same_v<T, netip::Addr>) {
    auto t = ScalarText(v);
    if (!t) return TypeError<T>(v, path);
    auto a = netip::ParseAddr(*t);
    if (!a) return Fail(a.error());
    out = *a;
    return Ok();
  } else if constexpr (std::is_enum_v<T>) {
    return DecodeEnum(v, out, path);
  } else if constexpr (std::is_same_v<T, json::object>) {
    if (!v.is_object()) return TypeError<T>(v, path);
    out = v.get_object();
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError<T>(v, path);
    T list;
    list.reserve(v.get_array().size());
    size_t i = 0;
    for (const auto& e : v.get_array()) {
      list.emplace_back();
      if (auto s = Decode(e, list.back(), path + "[" + std::to_string(i++) + "]"); !s) return s;
    }
    out = std::move(list);
    return Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return TypeError<T>(v, path);
    T m;
    for (const auto& kv : v.get_object()) {
      typename T::mapped_type val{};
      if (auto s = Decode(kv.value(), val, path + "." + std::string(kv.key())); !s) return s;
      m.insert_or_assign(std::string(kv.key()), std::move(val));
    }
    out = std::move(m);
    return Ok();
  } else {
    static_assert(!std::is_same_v<T, T>, "no decoder for this field type");
  }
}

// ---- JSON form ----

template <class T>
json::value Encode(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value)
    return !v || IsEmpty(*v);
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, json::object>)
    return v.empty();
  else
    return false;
}

struct SectionEncoder {
  json::object& obj;
  template <class T>
  void operator()(const char* key, const T& field, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && IsEmpty(field)) return;
    obj[key] = Encode(field);
  }
};

template <class T>
json::value Encode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return Encode(*v);
  } else if constexpr (Section<T>) {
    json::object o;
    SectionEncoder e{o};
    const_cast<T&>(v).Visit(e);
    return o;
  } else if constexpr (std::is_same_v<T, RawTunnel>) {
    return v.ToJson();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (std::is_same_v<T, component::process::FindProcessMode>) {
      return json::string(component::process::String(v));
    } else if constexpr (std::is_same_v<T, log::LogLevel>) {
      return json::string(log::MarshalText(v));
    } else if constexpr (std::is_same_v<T, tunnel::TunnelMode>) {
      return json::string(tunnel::MarshalText(v));
    } else {
      return json::string(constant::MarshalText(v));
    }
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::string(v);
  } else if constexpr (std::is_same_v<T, netip::Prefix> || std::is_same_v<T, netip::Addr>) {
    return json::string(v.String());
  } else if constexpr (std::is_same_v<T, json::object>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    json::object o;
    for (const auto& [k, e] : v) o[k] = Encode(e);
    return o;
  } else {
    static_assert(!std::is_same_v<T, T>, "no encoder for this field type");
  }
}

struct TopDecoder {
  const json::object& obj;
  Status st;
  template <class T>
  void operator()(const char* key, T& field, unsigned = 0) {
    if (!st) return;
    auto it = obj.find(key);
    if (it == obj.end()) return;
    st = Decode(it->value(), field, key);
  }
};

}  // namespace

Status RawTunnel::UnmarshalValue(const json::value& v) {
  if (v.is_string()) {
    // network,address,target[,proxy]; networks joined by "/".
    auto parts = Split(v.get_string(), ',');
    if (parts.size() < 3 || parts.size() > 4) {
      return Fail(Errorf("invalid tunnel config %s", std::string_view(v.get_string())));
    }
    network = Split(strings::Trim(parts[0], " \t"), '/');
    for (const auto& n : network) {
      if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", n));
    }
    address = std::string(strings::Trim(parts[1], " \t"));
    target = std::string(strings::Trim(parts[2], " \t"));
    for (const auto* piece : {&address, &target}) {
      if (!netip::SplitHostPort(*piece)) {
        return Fail(Errorf("invalid tunnel target or address %s", *piece));
      }
    }
    if (parts.size() == 4) proxy = std::string(strings::Trim(parts[3], " \t"));
    return Ok();
  }
  if (!v.is_object()) return TypeError<RawTunnel>(v, "tunnels");
  const auto& o = v.get_object();
  auto text = [&](const char* k, std::string& out) -> Status {
    auto it = o.find(k);
    if (it == o.end()) return Ok();
    return Decode(it->value(), out, k);
  };
  if (auto it = o.find("network"); it != o.end()) {
    if (auto s = Decode(it->value(), network, "network"); !s) return s;
  }
  if (auto s = text("address", address); !s) return s;
  if (auto s = text("target", target); !s) return s;
  return text("proxy", proxy);
}

json::value RawTunnel::ToJson() const {
  json::object o;
  o["network"] = Encode(network);
  o["address"] = address;
  o["target"] = target;
  o["proxy"] = proxy;
  return o;
}

RawConfig DefaultRawConfig(bool geodata_mode) {
  RawConfig r;
  r.authentication.emplace();
  r.lan_allowed_ips = std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"),
                                                 netip::MustParsePrefix("::/0")};
  r.global_ua = std::string(kDefaultUserAgent);
  r.geodata_mode = geodata_mode;
  r.geox_url.geo_ip = std::string(constant::kDefaultGeoIpUrl);
  r.geox_url.mmdb = std::string(constant::kDefaultMmdbUrl);
  r.geox_url.asn = std::string(constant::kDefaultAsnUrl);
  r.geox_url.geo_site = std::string(constant::kDefaultGeoSiteUrl);
  r.external_controller_cors.allow_origins = std::vector<std::string>{"*"};
  r.external_ui_url = std::string(constant::kDefaultExternalUiUrl);
  r.proxy.emplace();
  r.proxy_group.emplace();
  r.rule.emplace();
  r.hosts.emplace();

  r.dns.name_server = DefaultNameServers();
  r.dns.fallback_filter.ipcidr.emplace();
  r.dns.fallback_filter.geosite.emplace();
  r.dns.fake_ip_range = "198.18.0.1/16";
  r.dns.fake_ip_filter = DefaultFakeIPFilter();
  r.dns.default_nameserver = DefaultBootstrapNameServers();

  r.ntp.server = std::string(kDefaultNTPServer);

  r.tun.dns_hijack = std::vector<std::string>{"0.0.0.0:53"};
  r.tun.inet6_address = std::vector<netip::Prefix>{netip::MustParsePrefix("fdfe:dcba:9876::1/126")};

  r.tuic_server.alpn = std::vector<std::string>{"h3"};
  r.iptables.bypass.emplace();
  r.sniffer.force_domain.emplace();
  r.sniffer.skip_domain.emplace();
  r.sniffer.ports.emplace();
  r.sniffer.sniff.emplace();
  return r;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes, const yamljson::Limits& limits,
                                     bool geodata_mode) {
  RawConfig raw = DefaultRawConfig(geodata_mode);
  auto plain = component::age::DecryptBytes(bytes, {});
  if (!plain) return Fail(Errorf("decrypt config error: %w", plain.error()));
  auto doc = yamljson::Parse(*plain, limits);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return raw;
  if (!doc->is_object()) {
    return Fail(
        Errorf("yaml: unmarshal errors:\n  cannot unmarshal %s into config.RawConfig", Tag(*doc)));
  }
  TopDecoder d{doc->get_object()};
  raw.Visit(d, false);
  if (!d.st) return Fail(d.st.error());
  return raw;
}

json::value RawConfigToJson(const RawConfig& raw) {
  json::object o;
  SectionEncoder e{o};
  const_cast<RawConfig&>(raw).Visit(e, true);
  return o;
}

json::value RawTunToJson(const RawTun& tun) { return Encode(tun); }

}  // namespace orvane::config
