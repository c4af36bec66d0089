// The transport stack of a protocol outbound: the shared option block parsed once, in the
// outbound's constructor, into a Stack, and the layers it puts on every dialled connection before
// the protocol's own request:
//
//   carrier (the dialled connection)
//     -> security layer: the first configured of shadow-tls, restls, jls, tlsmirror, reality;
//        else "tls" when the protocol's tls key is on; else none
//     -> network layer: the transport of the network word ("tcp": none)
//     -> the protocol's request (the outbound's own code)
//
// A network whose transport dresses itself (a websocket with its own TLS, a pooled gRPC client)
// reads the parsed settings of the Stack from its layer. Each layer is registered once, by its
// word, in a LayerRegistry; every protocol that names the word gets it. A word the registry does
// not hold is refused when a connection would need it, through NotBuilt (registry.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/outbound/protocol.h"
#include "adapter/outbound/stack/options.h"
#include "component/ca/ca.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace orvane::adapter::outbound::stack {

class Stack;

// One layer: wraps conn (the connection as the layers before it left it) for the stack's server.
using Layer = std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx,
                                                       net::ConnPtr conn, const Stack& stack)>;

// The layers by word: security words ("tls", "reality", "shadow-tls", "restls", "jls",
// "tlsmirror") and network words ("tcp", "ws", "http", "h2", "grpc", ...).
class LayerRegistry {
 public:
  // A later registration of the same word replaces the earlier one.
  void Register(std::string word, Layer layer);
  // A layer that keeps connections past the dials that made them (the gRPC pool), with what
  // closes those connections (CloseAll).
  void Register(std::string word, Layer layer, std::function<void()> close);
  // Null when this build does not have the layer.
  const Layer* Find(std::string_view word) const;
  // Closes the connections that the layers keep; a later dial makes new ones.
  void CloseAll() const;

 private:
  std::map<std::string, Layer, std::less<>> layers_;
  std::map<std::string, std::function<void()>, std::less<>> closers_;
};

// The layers of this build, one registration line each (layers.cpp).
LayerRegistry BuiltLayers();

// The TLS layers (tls_layer.cpp). "tls": a browser-like hello of the engine's own TLS client when
// client-fingerprint names a browser (with the encrypted client hello when ech-opts are on), the
// engine's own client with its own hello for ECH alone, else the standard TLS client. "reality":
// REALITY over the browser-like hello; without a browser fingerprint it is refused before a byte
// is sent ("REALITY is based on uTLS, please set a client-fingerprint").
Task<Result<net::ConnPtr>> TLSLayer(const context::Context& ctx, net::ConnPtr conn,
                                    const Stack& stack);

// The browser shape a client-fingerprint word selects in table; null for "", "none", a word the
// table does not know, or no table.
std::shared_ptr<const component::tls::client::Shape> BrowserShape(
    component::tls::client::Fingerprints* table, const std::string& word);

// The TLS step of "tls", for the outbounds and plugins that put TLS on a connection themselves:
// the engine's own client when shape is set (that browser's hello) or ech is (its own hello
// then), carrying the encrypted client hello for cfg's server name when ech is set; else the
// standard TLS client. Runs under ctx (GuardHandshake); errors are returned as they are (the ECH
// list's as "resolve ECH config error: ..."), and conn is left to the caller on failure.
Task<Result<net::ConnPtr>> ClientTLS(const context::Context& ctx, net::ConnPtr conn,
                                     std::shared_ptr<const component::ca::ClientConfig> cfg,
                                     std::shared_ptr<const component::tls::client::Shape> shape,
                                     std::shared_ptr<const ECHConfig> ech);
Task<Result<net::ConnPtr>> RealityLayer(const context::Context& ctx, net::ConnPtr conn,
                                        const Stack& stack);
// "shadow-tls": a genuine TLS handshake with the server name through the ShadowTLS server (the
// stack's TLS settings and browser hello), then the stream in the version's records.
Task<Result<net::ConnPtr>> ShadowTLSLayer(const context::Context& ctx, net::ConnPtr conn,
                                          const Stack& stack);
// "jls": a TLS 1.3 session with the server name whose hello randoms prove the user (jls-opts)
// and the server; the stack's ALPN (the JLS default when it has none) and browser hello.
Task<Result<net::ConnPtr>> RestlsLayer(const context::Context& ctx, net::ConnPtr conn,
                                       const Stack& s);
Task<Result<net::ConnPtr>> JLSLayer(const context::Context& ctx, net::ConnPtr conn,
                                    const Stack& stack);

// "tlsmirror": the hidden stream of a TLSMirror server inside a genuine TLS session with the
// server name (the carrier, the client of "tls" with the stack's settings and browser hello).
Task<Result<net::ConnPtr>> TLSMirrorLayer(const context::Context& ctx, net::ConnPtr conn,
                                          const Stack& stack);
// The TLSMirror settings of a `tlsmirror-opts` block, its carrier traffic generator included.
transport::tlsmirror::Config TLSMirrorConfigOf(const TLSMirrorOptions& o);

// Dials "host:port" through the protocol's own outbound: the dial operation is filled in by the
// protocol once its outbound exists (TLSMirror's enrolment control connection goes through it).
struct SelfDialer {
  std::function<Task<Result<net::ConnPtr>>(const context::Context& ctx, const std::string& network,
                                           const std::string& address)>
      dial;
};

// What the protocol gives the stack besides the option block.
struct StackSettings {
  // The start of every error text of the stack, e.g. "vmess 203.0.113.1:443".
  std::string subject;
  // The server address "host:port" (the connect-error text of the TLS layer).
  std::string addr;
  // Whether the protocol's tls key is on (protocols that always use TLS pass true).
  bool tls = false;
  // The TLS server name.
  std::string server_name;
  // The ALPN protocols the TLS layer offers (none when empty).
  std::vector<std::string> alpn;
  // The protocol's own outbound, for layers that dial through it again (null: none).
  std::shared_ptr<const SelfDialer> self_dialer;
};

class Stack {
 public:
  // Parses the whole block: the camouflage sub-records in the order ECH, ShadowTLS, Restls, JLS,
  // REALITY (the first error is returned), the exclusivity of the security modes ("security
  // modes are mutually exclusive: ShadowTLS, REALITY"), and the TLS client configuration.
  // ech_resolver looks up the ECH list when the ech-opts give none.
  static Result<std::shared_ptr<const Stack>> Build(const TransportOptions& opt, StackSettings s,
                                                    const Environment& env,
                                                    ECHResolver ech_resolver = nullptr,
                                                    LayerRegistry layers = BuiltLayers());
  // The stack of an outbound that has the plain TLS keys only (HTTP, SOCKS5).
  static Result<std::shared_ptr<const Stack>> Build(const TLSOptions& opt, StackSettings s,
                                                    const Environment& env,
                                                    LayerRegistry layers = BuiltLayers());

  // Puts the security layer and then the network layer on conn. A layer that fails leaves conn
  // to the caller (who closes it).
  Task<Result<net::ConnPtr>> Apply(const context::Context& ctx, net::ConnPtr conn) const;
  // The security layer alone (the connections under a transport that makes its own, mekya).
  Task<Result<net::ConnPtr>> ApplySecurity(const context::Context& ctx, net::ConnPtr conn) const;
  // Closes the connections that its layers keep (a gRPC network's HTTP/2 connections): the
  // outbound's Close runs it.
  void Close() const { layers_.CloseAll(); }

  // The parsed settings, for the layers.
  const StackSettings& Settings() const { return settings_; }
  // "tcp" when the block names none.
  const std::string& Network() const { return network_; }
  // The security layer's word; empty: none.
  const std::string& Security() const { return security_; }
  // The plain TLS client configuration (null when the tls key is off).
  const std::shared_ptr<const component::ca::ClientConfig>& TLSConfig() const { return tls_; }
  const std::shared_ptr<const ECHConfig>& ECH() const { return ech_; }
  const std::shared_ptr<const RealityConfig>& Reality() const { return reality_; }
  const std::optional<ShadowTLSConfig>& ShadowTLS() const { return shadow_tls_; }
  const std::optional<RestlsConfig>& Restls() const { return restls_; }
  const std::optional<JLSConfig>& JLS() const { return jls_; }
  const TLSMirrorOptions& TLSMirror() const { return tlsmirror_; }
  const NetworkOptions& Net() const { return net_; }
  const SecurityOptions& Sec() const { return sec_; }
  // The engine's browser-hello words (always set: Build refuses an environment without them).
  const std::shared_ptr<component::tls::client::Fingerprints>& Fingerprints() const {
    return fingerprints_;
  }
  // The engine's clock (the environment's), which the layers' deadlines run on.
  const clock::ClockPtr& Clock() const { return clock_; }

 private:
  StackSettings settings_;
  LayerRegistry layers_;
  std::string network_ = "tcp";
  std::string security_;
  std::shared_ptr<const component::ca::ClientConfig> tls_;
  std::shared_ptr<const ECHConfig> ech_;
  std::shared_ptr<const RealityConfig> reality_;
  std::optional<ShadowTLSConfig> shadow_tls_;
  std::optional<RestlsConfig> restls_;
  std::optional<JLSConfig> jls_;
  TLSMirrorOptions tlsmirror_;
  NetworkOptions net_;
  SecurityOptions sec_;
  std::shared_ptr<component::tls::client::Fingerprints> fingerprints_;
  clock::ClockPtr clock_;
};
using StackPtr = std::shared_ptr<const Stack>;

// Waits for a stream that a pool or session opens (op runs in a task of its own, under the pool's
// limits) until ctx ends: the dial then fails with ctx's error, and a stream op still delivers
// afterwards is closed.
Task<Result<net::ConnPtr>> AwaitWithin(const context::Context& ctx,
                                       Task<Result<net::ConnPtr>> op);

// A carrier that a protocol's pool or session keeps (AnyTLS, TrustTunnel): the outbound's server
// dialled and st applied under a scope of its own, bounded by limit on the engine's clock, not
// under the caller's: the carrier outlives the dial that asked for it.
Task<Result<net::ConnPtr>> DialPooledCarrier(const Base& b, const Stack& st,
                                             clock::Duration limit);

}  // namespace orvane::adapter::outbound::stack
