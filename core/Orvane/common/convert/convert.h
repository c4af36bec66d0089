// Share-link subscriptions: a body of links, one proxy per line and often Base64-encoded as a
// whole, turned into the proxy option maps that a YAML `proxies` list would give.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/convert/url.h"
#include "common/errors/error.h"

namespace orvane::common::convert {

// What the converter asks of the Shadowsocks cipher registry: whether it accepts a method with a
// password (an unknown method, or a password that is no valid key for a 2022 method, is refused).
class ShadowsocksMethodChecker {
 public:
  virtual ~ShadowsocksMethodChecker() = default;
  virtual bool Accepts(std::string_view method, std::string_view password) const = 0;
};

// Receives the converter's warnings (refused VLESS and VMess links); the engine log plugs in here.
using WarnSink = std::function<void(const std::string&)>;

struct ConvertOptions {
  // Without a checker only "none", "plain" and "dummy" count as accepted methods.
  const ShadowsocksMethodChecker* shadowsocks = nullptr;
  WarnSink warn;
};

// Converts a subscription body; the only error is "convert v2ray subscribe error: format invalid"
// when no line yields a proxy. Faulty lines are skipped.
Result<std::vector<boost::json::object>> ConvertsV2Ray(std::string_view body,
                                                       const ConvertOptions& options = {});

// Decodes a text as Base64, trying the forms its length suggests; the error is
// "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view s);

// The per-conversion table of names handed out so far.
using NameTable = std::map<std::string, int, std::less<>>;
// A name not yet used comes back unchanged; a repeat gets "-01", "-02", ... appended.
std::string UniqueName(NameTable& names, const std::string& name);

// A random camouflage host name.
std::string RandHost();

// HTTP headers by canonical key, each with its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Sets "User-Agent" to a random browser identification unless the headers already have one.
void SetUserAgent(HeaderMap& header);
// The built-in browser identifications (250 of them), and one entry drawn at random.
const std::vector<std::string>& UserAgents();
const std::string& RandomUserAgent();

// Turns a VLESS link, or a VMess link in URL form, into proxy options (keys added to proxy).
// The name is taken from the table before any check, so a refused link still uses it up.
Status HandleVShareLink(NameTable& names, const Url& url, std::string_view scheme,
                        boost::json::object& proxy);
// Maps the JSON "extra" parameter of an XHTTP link onto the engine's XHTTP options.
void ParseXHTTPExtra(const boost::json::object& extra, boost::json::object& opts);

}  // namespace orvane::common::convert
