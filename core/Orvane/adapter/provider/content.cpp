/*
 * Builds the function that turns provider content into proxies. NewProxiesParser compiles and
 * checks the settings once into a ParserState, which the returned function shares and only reads.
 * Each call runs Parse: it decrypts, gets a list of proxy maps from YAML or the share-link
 * converter, selects entries by type and name, lets OverrideSchema::Apply edit a copy of each
 * selected map, and builds a proxy from that copy. One selected entry that can't be overridden or
 * built fails the whole call, as does a result with no proxies.
 */
#include "adapter/provider/content.h"

#include "component/age/age.h"
#include <stdexcept>
#include "log/log.h"

namespace orvane::adapter::provider {

namespace json = boost::json;

// A pattern that doesn't compile returns the error and leaves re as it was.
Status ProxyNamePattern::UnmarshalText(std::string_view text) {
  auto r = Regexp::Compile(text);
  if (!r) return Fail(r.error());
  re = std::move(*r);
  return Ok();
}

const structure::Fields& OverrideProxyNameSchema::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&OverrideProxyNameSchema::pattern>("Pattern", R"(provider:"pattern")"),
      structure::Field<&OverrideProxyNameSchema::target>("Target", R"(provider:"target")"),
  };
  return f;
}

// Apply spells the keys of the proxy map separately, so a new plain override needs both an entry
// here and a line there.
const structure::Fields& OverrideSchema::StructureFields() {
  using O = OverrideSchema;
  static const structure::Fields f = {
      structure::Field<&O::tfo>("TFO", R"(provider:"tfo,omitempty")"),
      structure::Field<&O::mptcp>("MPTcp", R"(provider:"mptcp,omitempty")"),
      structure::Field<&O::udp>("UDP", R"(provider:"udp,omitempty")"),
      structure::Field<&O::udp_over_tcp>("UDPOverTCP", R"(provider:"udp-over-tcp,omitempty")"),
      structure::Field<&O::up>("Up", R"(provider:"up,omitempty")"),
      structure::Field<&O::down>("Down", R"(provider:"down,omitempty")"),
      structure::Field<&O::dialer_proxy>("DialerProxy", R"(provider:"dialer-proxy,omitempty")"),
      structure::Field<&O::skip_cert_verify>("SkipCertVerify",
                                             R"(provider:"skip-cert-verify,omitempty")"),
      structure::Field<&O::name_cert_verify>("NameCertVerify",
                                             R"(provider:"name-cert-verify,omitempty")"),
      structure::Field<&O::interface_name>("Interface", R"(provider:"interface-name,omitempty")"),
      structure::Field<&O::routing_mark>("RoutingMark", R"(provider:"routing-mark,omitempty")"),
      structure::Field<&O::ip_version>("IPVersion", R"(provider:"ip-version,omitempty")"),
      structure::Field<&O::additional_prefix>("AdditionalPrefix",
                                              R"(provider:"additional-prefix,omitempty")"),
      structure::Field<&O::additional_suffix>("AdditionalSuffix",
                                              R"(provider:"additional-suffix,omitempty")"),
      structure::Field<&O::proxy_name>("ProxyName", R"(provider:"proxy-name,omitempty")"),
      structure::Field<&O::override_expr>("OverrideExpr", R"(provider:"override-expr,omitempty")"),
  };
  return f;
}

// Edits the map in a fixed order: plain settings, rename rules, prefix, suffix, expressions. An
// error leaves the earlier edits in place; Parse passes a copy and drops it on failure.
Status OverrideSchema::Apply(json::object& proxy) const {
  // These tests ask whether the option was given, not whether it is true: a given false is written
  // and replaces a true in the map.
  if (tfo) proxy["tfo"] = *tfo;
  if (mptcp) proxy["mptcp"] = *mptcp;
  if (udp) proxy["udp"] = *udp;
  if (udp_over_tcp) proxy["udp-over-tcp"] = *udp_over_tcp;
  if (up) proxy["up"] = *up;
  if (down) proxy["down"] = *down;
  if (dialer_proxy) proxy["dialer-proxy"] = *dialer_proxy;
  if (skip_cert_verify) proxy["skip-cert-verify"] = *skip_cert_verify;
  if (name_cert_verify) proxy["name-cert-verify"] = *name_cert_verify;
  if (interface_name) proxy["interface-name"] = *interface_name;
  if (routing_mark) proxy["routing-mark"] = *routing_mark;
  if (ip_version) proxy["ip-version"] = *ip_version;
  std::string name;
  // A missing or non-string name counts as empty, and the rename rules then run on the empty
  // string.
  if (auto* n = proxy.if_contains("name"); n && n->is_string()) name = std::string(n->as_string());
  // Rules chain, each working on the result of the one before, so their order matters: with HK to
  // JP followed by JP to SG, "HK1" ends as "SG1".
  for (const auto& pn : proxy_name) {
    if (!pn.pattern.re) continue;
    auto r = pn.pattern.re->ReplaceAll(name, pn.target);
    if (!r) return Fail(Errorf("proxy name replace error: %w", r.error()));
    name = std::move(*r);
  }
  if (!proxy_name.empty()) proxy["name"] = name;
  if (additional_prefix) proxy["name"] = *additional_prefix + name;
  // The prefix went into the map but not into the local name, so the current name is read back
  // here. With name "n1", prefix "a-" and suffix "-z", the map holds "a-n1" at this point and ends
  // with "a-n1-z"; appending to the local name would lose the prefix.
  if (additional_suffix) {
    std::string cur;
    if (auto* n = proxy.if_contains("name"); n && n->is_string()) cur = std::string(n->as_string());
    proxy["name"] = cur + *additional_suffix;
  }
  // Expressions run last and therefore see the final name and every plain override.
  if (!override_expr.empty()) return ApplyOverrideExprs(override_expr, proxy);
  return Ok();
}

namespace {

// Compares byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, which a plain char may hold for non-ASCII bytes.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Settings of one parser, filled by NewProxiesParser and passed to Parse as const, so copies of
// the returned function can share one instance.
struct ParserState {
  std::string name;
  std::vector<std::string> exclude_types;
  std::vector<RegexpPtr> exclude_filters;
  std::vector<RegexpPtr> filters;
  // Parse only tests this for emptiness, to tell "no filter" from a filter; the matching uses
  // filters.
  std::string filter_text;
  std::string age_key;
  std::string dialer_proxy;
  OverrideSchema override_schema;
  ContentEnv env;
};

// The `proxies` list of a YAML content; an error when the text is no YAML mapping, nothing when
// the mapping has no `proxies` key.
Result<std::optional<json::array>> ReadYamlProxies(std::string_view text,
                                                   const yamljson::Limits& limits) {
  auto v = yamljson::Parse(text, limits);
  if (!v) return Fail(v.error());
  if (!v->is_object()) {
    // The kind only feeds the error text. Text that YAML reads as one plain string gives "!!str",
    // and this error is what sends Parse on to the share-link converter.
    const char* kind = v->is_string() ? "!!str" : v->is_array() ? "!!seq" : "!!null";
    if (v->is_int64() || v->is_uint64()) kind = "!!int";
    if (v->is_double()) kind = "!!float";
    if (v->is_bool()) kind = "!!bool";
    return Fail(Errorf("yaml: unmarshal errors:\n  cannot unmarshal %s into ProxySchema", kind));
  }
  auto* p = v->as_object().if_contains("proxies");
  if (p == nullptr) return std::optional<json::array>();
  // A key with a null value gives an empty list, unlike a missing key, so Parse ends with its "no
  // proxy" error instead of the missing field one.
  if (p->is_null()) return std::optional<json::array>(json::array());
  if (!p->is_array()) {
    return Fail(Error::New("yaml: unmarshal errors:\n  cannot unmarshal into []map[string]any"));
  }
  return std::optional<json::array>(std::move(p->as_array()));
}

Result<std::vector<constant::ProxyPtr>> Parse(const ParserState& st,
                                              std::span<const uint8_t> content) {
  std::vector<std::string> ids;
  if (!st.age_key.empty()) ids.push_back(st.age_key);
  auto plain = component::age::DecryptBytes(
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), ids);
  if (!plain) return Fail(Errorf("decrypt config error: %w", plain.error()));

  json::array list;
  auto yaml = ReadYamlProxies(*plain, st.env.yaml_limits);
  // Only a YAML error leads to the converter. A mapping without the key is taken as YAML and fails
  // at once.
  if (yaml) {
    if (!yaml->has_value()) return Fail("file must have a `proxies` field");
    list = std::move(**yaml);
  } else {
    common::convert::ConvertOptions copts;
    copts.shadowsocks = st.env.shadowsocks;
    copts.warn = [](const std::string& m) { log::Warnln("%s", m); };
    auto converted = common::convert::ConvertsV2Ray(*plain, copts);
    // Both errors are reported, since it isn't known which of the two formats the content was
    // meant to be.
    if (!converted) return Fail(Errorf("%w, %w", yaml.error(), converted.error()));
    for (auto& m : *converted) list.push_back(std::move(m));
  }

  std::vector<constant::ProxyPtr> out;
  // Holds names as they stand in the content, before overrides. Of several selected entries with
  // the same name only the first is kept, while names made equal by overrides aren't detected.
  std::set<std::string> taken;
  std::vector<adapter::ProxyOption> popts = {adapter::WithTunnelForAPI(st.env.tunnel),
                                             adapter::WithProviderName(st.name)};
  const bool has_filter = !st.filter_text.empty();
  // One pass over the list per filter, so the result is ordered by filter first and by content
  // second. Filters HK and JP on the list JP1, US1, HK1 give HK1, JP1; a name matching both is
  // taken in the first pass and skipped in the second.
  const size_t passes = has_filter ? st.filters.size() : 1;
  for (size_t pass = 0; pass < passes; ++pass) {
    for (size_t idx = 0; idx < list.size(); ++idx) {
      if (!list[idx].is_object()) continue;
      const json::object& mapping = list[idx].as_object();
      if (!st.exclude_types.empty()) {
        auto* t = mapping.if_contains("type");
        // Once types are excluded, an entry whose type is missing or not a string is dropped too.
        if (t == nullptr || !t->is_string()) continue;
        bool excluded = false;
        for (const auto& x : st.exclude_types) {
          if (EqualFold(t->as_string(), x)) excluded = true;
        }
        if (excluded) continue;
      }
      auto* n = mapping.if_contains("name");
      if (n == nullptr || !n->is_string()) continue;
      std::string name(n->as_string());
      bool drop = false;
      for (const auto& re : st.exclude_filters) {
        if (re->Match(name)) {
          drop = true;
          break;
        }
      }
      if (drop) continue;
      if (has_filter && !st.filters[pass]->Match(name)) continue;
      if (taken.count(name)) continue;
      // The copy keeps the overrides out of the list, which later passes read again with the
      // original names.
      json::object m = mapping;
      // Written before Apply, so a dialer-proxy in the overrides wins over this one.
      if (!st.dialer_proxy.empty()) m["dialer-proxy"] = st.dialer_proxy;
      if (auto s = st.override_schema.Apply(m); !s) {
        return Fail(Errorf("proxy %d override error: %w", int(idx), s.error()));
      }
      auto p = st.env.parser ? st.env.parser->Parse(m, st.env.parse, popts)
                             : adapter::ParseProxy(m, st.env.parse, popts);
      // The number in the message is the zero-based position in the whole list, not among the
      // selected entries.
      if (!p) return Fail(Errorf("proxy %d error: %w", int(idx), p.error()));
      taken.insert(name);
      out.push_back(std::move(*p));
    }
  }
  if (out.empty()) {
    if (has_filter) return Fail("doesn't match any proxy, please check your filter");
    return Fail("file doesn't have any proxy");
  }
  return out;
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(std::string name, const std::string& filter,
                                       const std::string& exclude_filter,
                                       ProxiesParserOptions options, ContentEnv env) {
  // Thrown rather than returned: this is a mistake in the calling code, while bad user settings
  // come back as a failed Result. The pointer isn't owned, so the registry must outlive the
  // returned function.
  if (!env.shadowsocks) {
    throw std::invalid_argument("proxy provider " + name + ": no cipher registry given");
  }
  auto st = std::make_shared<ParserState>();
  st->name = std::move(name);
  if (!options.exclude_type.empty()) st->exclude_types = SplitAll(options.exclude_type, '|');
  if (!exclude_filter.empty()) {
    auto r = CompileBackquoteList(exclude_filter);
    if (!r) return Fail(Errorf("invalid excludeFilter regex: %w", r.error()));
    st->exclude_filters = std::move(*r);
  }
  // Compiled even when the filter is empty; Parse then makes a single pass and doesn't use the
  // result.
  auto fr = CompileBackquoteList(filter);
  if (!fr) return Fail(Errorf("invalid filter regex: %w", fr.error()));
  st->filters = std::move(*fr);
  st->filter_text = filter;
  if (!options.age_secret_key.empty()) {
    // Parsed here only to report a bad key at construction. The text itself is stored, because
    // DecryptBytes is given the key as a string on each call.
    auto ids = component::age::ParseIdentities(options.age_secret_key);
    if (!ids) return Fail(Errorf("invalid age-secret-key: %w", ids.error()));
  }
  st->age_key = std::move(options.age_secret_key);
  st->dialer_proxy = std::move(options.dialer_proxy);
  st->override_schema = std::move(options.override_schema);
  st->env = std::move(env);
  return ProxiesParser([st](std::span<const uint8_t> content) { return Parse(*st, content); });
}

}  // namespace orvane::adapter::provider
