// The ss outbound: streams and datagrams to one Shadowsocks server with one method of the cipher
// registry. Streams carry the destination in the request header (sent at once, or with the first
// payload when the carrier itself still owes its handshake to its first write); datagrams go
// natively to the server's UDP port, each sealed with its destination.
//
// The plugin (stack/plugin.h) puts its layer between the carrier and the cipher stream: the obfs
// plugin its camouflage (http or tls), the v2ray-plugin and gost-plugin the upgrade to WebSocket,
// shadow-tls, restls and jls their TLS camouflage handshakes (after which the salt and header go
// out only with the first payload), kcptun its KCP sessions.
//
// The 2022 methods put the destination into their own request header; with udp-over-tcp the
// datagrams ride a stream to the UDP-over-TCP marker host of the configured version.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/registry.h"
#include "adapter/outbound/stack/plugin.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace orvane::adapter::outbound {

struct ShadowSocksOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int64_t port = 0;
  std::string password;
  std::string cipher;
  bool udp = false;
  std::string plugin;
  boost::json::object plugin_opts;
  bool udp_over_tcp = false;
  int64_t udp_over_tcp_version = 0;
  std::string client_fingerprint;
  static const structure::Fields& StructureFields();
};

using stack::kDefaultObfsHost;

class ShadowSocks final : public ProtocolOutbound {
 public:
  ShadowSocks(BaseOption base, EnvironmentPtr env, ShadowSocksOption opt,
              transport::shadowsocks::core::CipherPtr method,
              std::optional<stack::Plugin> plugin = std::nullopt,
              transport::shadowsocks::ss2022::MethodPtr method2022 = nullptr)
      : ProtocolOutbound(std::move(base), std::move(env), opt.basic.dialer_proxy),
        option_(std::move(opt)),
        method_(std::move(method)),
        plugin_(std::move(plugin)),
        method2022_(std::move(method2022)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return option_.udp_over_tcp; }
  // Ends the kcptun plugin's client when there is one.
  Status Close() override;

  // The plugin layer and the cipher stream (with its request header) on an open carrier.
  Task<Result<net::ConnPtr>> StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                               const constant::Metadata& m);

  const ShadowSocksOption& Option() const { return option_; }
  // "tls", "http", "websocket", "shadow-tls", "restls", "jls", "kcptun" or empty.
  std::string ObfsMode() const { return plugin_ ? plugin_->mode : std::string(); }
  // The host the obfs plugin disguises the stream for (obfs plugin only).
  std::string ObfsHost() const { return plugin_ ? plugin_->host : std::string(); }

 private:
  // The refusal of a plugin whose transport is not built; nil without a plugin.
  Error PluginNotBuilt() const;
  // The carrier (a kcptun stream with that plugin, else a TCP connection to the server) with the
  // plugin layer and the cipher stream on it.
  Task<Result<constant::ConnPtr>> DialCipherStream(const context::Context& ctx,
                                                   const constant::Metadata& m);

  ShadowSocksOption option_;
  transport::shadowsocks::core::CipherPtr method_;
  std::optional<stack::Plugin> plugin_;
  transport::shadowsocks::ss2022::MethodPtr method2022_;  // set for the 2022 methods (method_ null)
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption opt, EnvironmentPtr env);

// Registers the type word "ss".
void RegisterShadowSocks(Registry& r);

// The method names the ss outbound accepts in its cipher key, and whether this build runs each.
struct ShadowsocksMethod {
  std::string_view name;
  bool built;
};
const std::vector<ShadowsocksMethod>& ShadowsocksMethods();

}  // namespace orvane::adapter::outbound
