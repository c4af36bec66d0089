// The camouflage layer of a stream server inbound: ShadowTLS, restls, JLS, REALITY or (VMess)
// TLSMirror in front of the protocol.
// A prober is answered by the handshake server (or the site JLS or TLSMirror poses as) and never
// reaches the protocol; a client that passes gets the data connection, and the layer's user, when it names
// one, becomes the connection's inbound user.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "listener/reality/builder.h"
#include "listener/stream/stream.h"
#include "transport/jls/jls.h"
#include "transport/restls/server.h"
#include "transport/shadowtls/server.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace orvane::listener::camouflage {

// The TLSMirror layer: every accepted connection is mirrored to dest (reached through the tunnel,
// by proxy when named) until the client's first hidden record opens.
struct TLSMirror {
  transport::tlsmirror::Config config;
  std::string dest;
  std::string proxy;
  constant::TunnelPtr tunnel;
  clock::ClockPtr clock;
};
using TLSMirrorPtr = std::shared_ptr<const TLSMirror>;

// At most one is set; none: no camouflage.
struct Layer {
  transport::shadowtls::ServerConfigPtr shadow_tls;
  transport::restls::ServerConfigPtr restls;
  transport::jls::ServerConfigPtr jls;
  reality::BuilderPtr reality;
  TLSMirrorPtr tlsmirror;
  bool Empty() const { return !shadow_tls && !restls && !jls && !reality && !tlsmirror; }
};

// The TLSMirror layer of the settings (the VMess server's). The key is checked per connection, as
// the mirror starts; with connection enrolment every mirrored session is registered for the
// clients' checks (the server inbound answers them, listener/vmess).
Result<Layer> BuildTLSMirror(const constant::TunnelPtr& tunnel, const config::TLSMirrorSettings& s,
                             clock::ClockPtr clock);

// The layer named by word, the first of the listener's security layers ("" none): "shadow-tls",
// "res-tls", "jls" and "reality" are built from their records (with their errors); other words
// are not camouflage.
Result<Layer> Build(const std::string& word, const constant::TunnelPtr& tunnel,
                    const config::ShadowTLSSettings& shadow_tls, const config::ResTLS& res_tls,
                    const config::JLSSettings& jls, clock::ClockPtr clock,
                    const config::RealitySettings& reality = {});

// Whether word is a layer Build makes.
bool IsCamouflage(const std::string& word);

// Runs the layer's handshake on conn (the JLS and restls ones within timeout); the data connection, or null
// when the connection ended in the handshake. The layer's user is appended to additions.
net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, const Layer& layer,
                                  adapter::inbound::Additions& additions,
                                  std::chrono::milliseconds timeout);

// next behind the layer: every accepted connection runs the handshake first. An empty layer
// gives next back.
stream::Handler Wrap(stream::Handler next, Layer layer, std::chrono::milliseconds timeout);

// Whether a server's settings give it a certificate of its own (both the certificate and its key).
template <typename Server>
bool HasCertificate(const Server& cfg) {
  return !cfg.certificate.empty() && !cfg.private_key.empty();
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

}  // namespace orvane::listener::camouflage
