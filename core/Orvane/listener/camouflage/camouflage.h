// The camouflage layer of a stream server inbound: ShadowTLS, restls, JLS, REALITY or (VMess)
// TLSMirror in front of the protocol.
// A prober is answered by the handshake server (or the site JLS or TLSMirror poses as) and never
// reaches the protocol; a client that passes gets the data connection, and the layer's user, when it names
// one, becomes the connection's inbound user.
//
// Each layer is one builder, registered under the word the server's security layers name it by
// (layers.cpp, one line each): a new camouflage is its builder's file and that line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"

namespace orvane::listener::camouflage {

// Runs a layer's handshake on an accepted connection (a timed one within timeout): the data
// connection, or null when the connection ended in the handshake. The layer's user, when it names
// one, is appended to additions.
using HandshakeFunc = std::function<net::Task<net::ConnPtr>(
    net::ConnPtr conn, adapter::inbound::Additions& additions, std::chrono::milliseconds timeout)>;

// A built layer; empty: no camouflage.
struct Layer {
  HandshakeFunc handshake;
  bool Empty() const { return !handshake; }
};

// The layer records of a server's settings; null where the server has no such key.
struct Records {
  const config::ShadowTLSSettings* shadow_tls = nullptr;
  const config::ResTLS* res_tls = nullptr;
  const config::JLSSettings* jls = nullptr;
  const config::RealitySettings* reality = nullptr;
  const config::TLSMirrorSettings* tlsmirror = nullptr;
};

// A layer built from the records, reaching its handshake server or site through the tunnel.
using Builder = std::function<Result<Layer>(const Records& records,
                                            const constant::TunnelPtr& tunnel,
                                            clock::ClockPtr clock)>;

class Registry {
 public:
  // A later registration of the same word replaces the earlier one.
  void Register(std::string word, Builder b);
  // Null when this build has no camouflage of that word.
  const Builder* Find(std::string_view word) const;

 private:
  std::map<std::string, Builder, std::less<>> builders_;
};

// The layers of this build, one registration line each (layers.cpp); a new table on every call.
Registry BuiltLayers();

// The builders (one file each). TLSMirror (the VMess server's): the key is checked per
// connection, as the mirror starts; with connection enrolment every mirrored session is registered
// for the clients' checks (the server inbound answers them, listener/vmess).
Result<Layer> ShadowTLSLayer(const Records& r, const constant::TunnelPtr& tunnel,
                             clock::ClockPtr clock);
Result<Layer> ResTLSLayer(const Records& r, const constant::TunnelPtr& tunnel,
                          clock::ClockPtr clock);
Result<Layer> JLSLayer(const Records& r, const constant::TunnelPtr& tunnel, clock::ClockPtr clock);
Result<Layer> RealityLayer(const Records& r, const constant::TunnelPtr& tunnel,
                           clock::ClockPtr clock);
Result<Layer> TLSMirrorLayer(const Records& r, const constant::TunnelPtr& tunnel,
                             clock::ClockPtr clock);

// The layer that word, a server's first security layer, names, built from records: none for ""
// and "certificate" (the server's own TLS); "<word> is not supported by this build" for a word
// this build has no layer of.
Result<Layer> Build(std::string_view word, const Records& records,
                    const constant::TunnelPtr& tunnel, clock::ClockPtr clock);

// handshake, with a fault inside it logged as format (its two %s: the fault and the stack) and the
// connection closed and dropped: it never reaches the inbound.
net::Task<net::ConnPtr> Reported(std::string_view format, net::ConnPtr conn,
                                 net::Task<net::ConnPtr> handshake);

// Runs the layer's handshake on conn; an empty layer gives conn back.
net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, const Layer& layer,
                                  adapter::inbound::Additions& additions,
                                  std::chrono::milliseconds timeout);

// next behind the layer: every accepted connection runs the handshake first. An empty layer
// gives next back.
stream::Handler Wrap(stream::Handler next, Layer layer, std::chrono::milliseconds timeout);

// Whether a server's settings give it a certificate of its own (both the certificate and its key).
template <typename Server>
bool HasCertificate(const Server& cfg) {
  if constexpr (requires { cfg.certificate; }) {
    return !cfg.certificate.empty() && !cfg.private_key.empty();
  } else {
    return false;
  }
}

// The security layers a server's settings name, in the order they are tried; a server whose
// settings have no key for a layer never names it.
template <typename Server>
std::vector<std::string> SecurityLayers(const Server& cfg) {
  std::vector<std::string> layers;
  if (HasCertificate(cfg)) layers.push_back("certificate");
  if constexpr (requires { cfg.reality_config.On(); }) {
    if (cfg.reality_config.On()) layers.push_back("reality");
  }
  if constexpr (requires { cfg.tlsmirror_config.Enabled(); }) {
    if (cfg.tlsmirror_config.Enabled()) layers.push_back("tlsmirror");
  }
  if (cfg.shadow_tls.enable) layers.push_back("shadow-tls");
  if (cfg.res_tls.enable) layers.push_back("res-tls");
  if (cfg.jls_config.enable) layers.push_back("jls");
  return layers;
}

// The layer records of a server's settings.
template <typename Server>
Records RecordsOf(const Server& cfg) {
  Records r;
  if constexpr (requires { cfg.shadow_tls.password; }) r.shadow_tls = &cfg.shadow_tls;
  if constexpr (requires { cfg.res_tls.password; }) r.res_tls = &cfg.res_tls;
  if constexpr (requires { cfg.jls_config.users; }) r.jls = &cfg.jls_config;
  if constexpr (requires { cfg.reality_config.On(); }) r.reality = &cfg.reality_config;
  if constexpr (requires { cfg.tlsmirror_config.Enabled(); }) r.tlsmirror = &cfg.tlsmirror_config;
  return r;
}

// The camouflage of a server whose security layers are layers (SecurityLayers(cfg)): Build of the
// first one, none when there is none.
template <typename Server>
Result<Layer> ForServer(const Server& cfg, const std::vector<std::string>& layers,
                        const constant::TunnelPtr& tunnel, clock::ClockPtr clock) {
  return Build(layers.empty() ? std::string_view() : std::string_view(layers[0]), RecordsOf(cfg),
               tunnel, std::move(clock));
}

}  // namespace orvane::listener::camouflage
