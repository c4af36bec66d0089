// JLS: a TLS 1.3 hello whose random is not random. The client seals a 16-byte seed with an AEAD
// whose key and nonce derive from a user's name and password and from the rest of its hello; a
// server that opens it knows the user, and answers with a ServerHello random built the same way
// over its own hello, so that the client knows the server. The QUIC handshakes take it as an
// option of their configuration (quic_handshake.h, quic_server_handshake.h).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::tls::client {

using Bytes = std::vector<uint8_t>;

struct JlsUser {
  std::string username;
  std::string password;
};

// The server's JLS settings: the users it knows, in the order they are tried, and the server name
// it poses as.
struct JlsServerConfig {
  std::vector<JlsUser> users;
  std::string server_name;
};

// "tls: jls authentication failed": the peer did not prove a user (client: the server's hello did
// not open; the connection is closed after an ordinary handshake).
const Error& ErrJlsAuthenticationFailed();
// A server's handshake saw a hello that no user opens, before it answered anything: the caller
// hands the client to the upstream instead of answering.
const Error& ErrJlsNotAuthenticated();

// SHA-256 over the text's bytes followed by data.
std::array<uint8_t, 32> JlsHash(std::string_view text, std::span<const uint8_t> data);

// The authentication data of one whole handshake message (type, 24-bit length, body): a copy with
// the 32-byte random (bytes 6 to 37) zeroed. type is 1 for a ClientHello, 2 for a ServerHello.
Result<Bytes> JlsHelloAuthData(std::span<const uint8_t> message, uint8_t type);

// Seals seed (16 bytes) for the user over the authentication data; a result whose last 8 bytes
// are a TLS 1.3 downgrade sentinel or the tail of the HelloRetryRequest random is sealed again
// from a fresh seed that random_source fills.
Result<std::array<uint8_t, 32>> JlsBuildFakeRandom(
    std::string_view username, std::string_view password, std::span<const uint8_t> seed,
    const std::function<Status(std::span<uint8_t>)>& random_source,
    std::span<const uint8_t> auth_data);

// Whether random opens for the user over the authentication data.
bool JlsCheckFakeRandom(std::string_view username, std::string_view password,
                        std::span<const uint8_t> random, std::span<const uint8_t> auth_data);

}  // namespace orvane::component::tls::client
