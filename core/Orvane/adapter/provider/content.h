// The provider content parser: turns a provider's content (a file, a download, or the inline
// payload written out as YAML) into its proxies. age-armored content is decrypted first; YAML with
// a `proxies` list is read, anything else is tried as a share-link subscription; proxies are
// selected by name patterns and types, the provider's dialer-proxy and overrides are written into
// each map, and every map is built with the proxy parser.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "adapter/provider/override.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/regexp.h"
#include "common/convert/convert.h"
#include "common/yamljson/yamljson.h"

namespace orvane::adapter::provider {

// A name pattern compiled when the option map is decoded.
struct ProxyNamePattern {
  RegexpPtr re;
  Status UnmarshalText(std::string_view text);
};

struct OverrideProxyNameSchema {
  ProxyNamePattern pattern;
  std::string target;
  static const structure::Fields& StructureFields();
};

// Per-proxy overrides of a provider; absent fields leave the maps alone.
struct OverrideSchema {
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::optional<bool> udp;
  std::optional<bool> udp_over_tcp;
  std::optional<std::string> up;
  std::optional<std::string> down;
  std::optional<std::string> dialer_proxy;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> interface_name;
  std::optional<int64_t> routing_mark;
  std::optional<std::string> ip_version;
  std::optional<std::string> additional_prefix;
  std::optional<std::string> additional_suffix;
  std::vector<OverrideProxyNameSchema> proxy_name;
  std::vector<OverrideExpr> override_expr;

  static const structure::Fields& StructureFields();
  // Writes the overrides into one proxy map.
  Status Apply(boost::json::object& proxy) const;
};

struct ProxiesParserOptions {
  std::string exclude_type;
  std::string dialer_proxy;
  OverrideSchema override_schema;
  std::string age_secret_key;
};

// What parsing proxies needs of the engine.
struct ContentEnv {
  adapter::ParseEnv parse;
  // The proxy kinds of the running engine (null: the kinds of this build, ParseProxy).
  std::shared_ptr<const adapter::ProxyParser> parser;
  constant::TunnelPtr tunnel;
  // The cipher registry the share-link converter asks (required: NewProxiesParser refuses a
  // content environment without it, which would read every link's method as unknown).
  const common::convert::ShadowsocksMethodChecker* shadowsocks = nullptr;
  // Bounds of a YAML content (a subscription is not trusted).
  yamljson::Limits yaml_limits;
};

// The first construction error: "invalid excludeFilter regex: %w", "invalid filter regex: %w",
// "invalid age-secret-key: %w". A content environment without the cipher registry is a wiring
// mistake: std::invalid_argument("proxy provider <name>: no cipher registry given").
Result<ProxiesParser> NewProxiesParser(std::string name, const std::string& filter,
                                       const std::string& exclude_filter,
                                       ProxiesParserOptions options, ContentEnv env);

}  // namespace orvane::adapter::provider
