// The TLS settings of the QUIC server inbounds (TUIC, Hysteria 2): certificate (a generated one
// when neither text is set), client-certificate policy and its CA pool, ECH keys, and the ALPN
// list ("h3" when none is configured), read in this order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/client/quic_server_handshake.h"
#include "listener/stream/stream.h"

namespace orvane::listener::stream {

struct QuicTLSFields {
  std::string certificate, private_key;
  std::string client_auth_type, client_auth_cert;
  std::string ech_key;
  std::vector<std::string> alpn;
};

Result<std::shared_ptr<component::tls::client::QuicServerConfig>> QuicServerTLS(
    const Env& env, const QuicTLSFields& f);

}  // namespace orvane::listener::stream
