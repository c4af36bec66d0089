// The Shadowsocks-style plugins (the `plugin` word with its `plugin-opts` map): each reads its
// options once, when the outbound is made, and gives the camouflage or transport layer it puts
// between the carrier and the protocol's stream. The plugins of this build are registered by
// word in a PluginRegistry (one line each, BuiltPlugins); a plugin whose transport is not built
// is still read and checked, and its dial is refused through NotBuilt.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "adapter/outbound/protocol.h"
#include "component/ca/ca.h"
#include "component/tls/client/fingerprint.h"
#include "transport/kcptun/kcptun.h"

namespace orvane::adapter::outbound::stack {

// The host name the obfuscation plugins put in their disguise when none is configured.
inline constexpr std::string_view kDefaultObfsHost = "obfs.orvane.invalid";

// What a plugin is read for.
struct PluginSettings {
  std::string subject;  // the start of error texts, e.g. "ss 203.0.113.1:8388"
  int64_t port = 0;     // the server port
  clock::ClockPtr clock;  // the TLS disguise's hello time (required for obfs tls)
  // The camouflage plugins' browser hello (`client-fingerprint`) and the engine's words for it,
  // which the plugins that send a browser hello (jls, restls) require, and the engine's trust
  // pool, which every plugin that checks a certificate requires (each refuses to be built without
  // what it requires).
  std::string client_fingerprint;
  std::shared_ptr<component::tls::client::Fingerprints> fingerprints;
  component::ca::TrustStorePtr trust;
};

// A plugin as configured.
struct Plugin {
  std::string word;  // the plugin key
  // The layer's mode: "tls", "http", "websocket", "shadow-tls", "restls", "jls", "kcptun".
  std::string mode;
  std::string host;                // the obfs plugin's disguise host
  bool tls = false;                // the websocket plugin's own TLS
  bool packets_in_stream = false;  // datagrams must travel over the stream (kcptun)
  // Puts the layer on the carrier; null when the plugin's transport is not in this build.
  std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx, net::ConnPtr carrier)>
      layer;
  // The kcptun plugin's client: its streams, inside KCP sessions over UDP to the server, are the
  // carrier in place of a TCP connection (no layer then).
  std::shared_ptr<transport::kcptun::Client> kcptun;
  // The refusal of a dial when neither layer nor kcptun is set.
  Error not_built;
};

using PluginParser =
    std::function<Result<Plugin>(const boost::json::object& opts, const PluginSettings& s)>;

class PluginRegistry {
 public:
  void Register(std::string word, PluginParser p);
  // An unknown word (or none) gives no plugin.
  Result<std::optional<Plugin>> Parse(const std::string& word, const boost::json::object& opts,
                                      const PluginSettings& s) const;

 private:
  std::map<std::string, PluginParser, std::less<>> plugins_;
};

// The plugins of this build, one registration line each.
PluginRegistry BuiltPlugins();

}  // namespace orvane::adapter::outbound::stack
