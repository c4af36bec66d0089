// The certificate TLS server of the engine's TCP listeners and of the controller, per accepted
// connection. Without encrypted-client-hello keys every connection goes to the OpenSSL-driven
// server (tls.h) at once, its handshake run by the first read or write. With them the client's
// first flight is read up to its whole ClientHello: a hello that carries encrypted_client_hello
// is served by the engine's own TLS 1.3 server over records (server_conn.h), which opens the inner
// hello or, when no key opens it, goes on with the outer hello and offers its configurations to
// retry with; every other hello (TLS 1.2, or TLS 1.3 without ECH) goes to the OpenSSL server with
// the bytes read put back in front, exactly as without keys.
//
// The own server honours the listener's settings as the OpenSSL one does: the certificate is
// asked from the loader at each handshake, the client-certificate policy with its CA pool, the
// ALPN list (none when the list is empty, whatever the client offers), and session tickets of its
// own for TLS 1.3 resumption.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "common/net/conn.h"
#include "component/tls/client/quic_server_handshake.h"
#include "component/tls/tls.h"

namespace orvane::component::tls::client {

// How far the first bytes of a client's flight go towards its ClientHello.
struct HelloPeek {
  enum Kind {
    kNeedMore,  // every byte so far fits a hello's records; more are needed
    kNotHello,  // not the records of a ClientHello (the OpenSSL server answers it)
    kHello,     // message holds the whole ClientHello, from its 4-byte header on
  };
  Kind kind = kNeedMore;
  Bytes message;
};

// Reads the handshake records at the start of flight (fragments of one message joined) as far
// as the ClientHello goes. A record of another type or version, an empty or oversized record, a
// first message that is no ClientHello or is longer than kMaxHandshakeMessage: kNotHello.
HelloPeek PeekClientHello(std::span<const uint8_t> flight);

// Whether a ClientHello message carries the encrypted_client_hello extension (false when it does
// not parse).
bool HelloOffersECH(std::span<const uint8_t> message);

class ServerTLS {
 public:
  // cfg is the listener's certificate TLS settings (certificate loader required).
  explicit ServerTLS(std::shared_ptr<const ServerConfig> cfg);

  const std::shared_ptr<const ServerConfig>& Config() const { return cfg_; }
  // Whether connections need Accept (ECH keys are configured); else Wrap is the whole story.
  bool ReadsHello() const { return static_cast<bool>(cfg_->encrypted_client_hello_keys); }
  // The OpenSSL-driven server over raw, its handshake left to the first read or write.
  net::ConnPtr Wrap(net::ConnPtr raw) const;
  // The server for this client: without ECH keys Wrap's; with them, after the hello was read,
  // the own server for an ECH hello or the OpenSSL one for any other. A hello_timeout above zero
  // bounds that read on the settings' clock (the read deadline is cleared after it); zero leaves
  // it to the deadlines the caller set. Fails when the hello does not come (read error, EOF,
  // timeout); the caller closes raw then.
  net::Task<Result<net::ConnPtr>> Accept(net::ConnPtr raw,
                                         std::chrono::milliseconds hello_timeout = {}) const;

  // Runs the handshake of a connection Accept or Wrap returned.
  static net::Task<Status> Handshake(const net::ConnPtr& conn);

 private:
  std::shared_ptr<const ServerConfig> cfg_;
  // The own server's settings without the certificate, which each handshake asks for.
  std::shared_ptr<const QuicServerConfig> own_;
};
using ServerTLSPtr = std::shared_ptr<const ServerTLS>;

}  // namespace orvane::component::tls::client
