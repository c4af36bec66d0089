/*
 * Defines the interface's shared error values and the fallback for the keying-material exporter.
 * Each error is a function-local static built on first call, so it does not depend on
 * initialisation order between source files.
 */
#include "transport/quic/api/quic.h"

namespace orvane::transport::quic {

#define ORVANE_QUIC_SENTINEL(name, text)      \
  const Error& name() {                       \
    static const Error e = Error::New(text);  \
    return e;                                 \
  }

ORVANE_QUIC_SENTINEL(ErrApplicationClosed, "quic: closed by the application")
ORVANE_QUIC_SENTINEL(ErrConnectionLost, "quic: connection lost")
ORVANE_QUIC_SENTINEL(ErrStreamReset, "quic: stream reset by the peer")
ORVANE_QUIC_SENTINEL(ErrStreamStopped, "quic: stream stopped by the peer")
ORVANE_QUIC_SENTINEL(ErrDatagramUnsupported, "quic: datagrams not negotiated")
ORVANE_QUIC_SENTINEL(ErrDatagramTooLarge, "quic: datagram too large")
ORVANE_QUIC_SENTINEL(ErrTooManyStreams, "quic: too many open streams")

#undef ORVANE_QUIC_SENTINEL

const Error& ErrVersionNegotiation() {
  // Wraps the lost-connection error, so handling for that one can cover this case too.
  static const Error e =
      Error::Wrap(ErrConnectionLost().Text() + ": version negotiation", ErrConnectionLost());
  return e;
}

// Ignores its arguments and always fails; a connection that has TLS keys to export from must
// override it.
Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::span<const uint8_t>,
                                                              std::span<const uint8_t>,
                                                              size_t) const {
  return Fail("quic: the connection has no TLS keying-material exporter");
}

}  // namespace orvane::transport::quic
