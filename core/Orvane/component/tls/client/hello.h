// The ClientHello as editable values, and the shapes that fill it. A hello is prepared in full
// (random, session id, extension bodies, key-share private keys) before anything is sent; editors
// may change its extensions and Build() again, or edit the prepared bytes directly: what is in
// `raw` when the handshake starts is exactly what goes on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/client/crypto.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/wire.h"

namespace orvane::component::tls::client {

inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;

struct Extension {
  uint16_t type = 0;
  Bytes data;
};

struct ClientHello {
  uint16_t legacy_version = kTls12;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods{0};
  std::vector<Extension> extensions;

  // The handshake message, from its 4-byte header on.
  Bytes Marshal() const;
  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
};

// Reads a ClientHello handshake message (from its 4-byte header on), as servers and capture
// checks see it.
Result<ClientHello> ParseClientHello(std::span<const uint8_t> message);

// Bodies of the extensions a client hello carries, and their readers (for editors).
Bytes AlpnBody(const std::vector<std::string>& protocols);
Result<std::vector<std::string>> ParseAlpnBody(std::span<const uint8_t> body);
Bytes GroupsBody(const std::vector<uint16_t>& groups);
Result<std::vector<uint16_t>> ParseGroupsBody(std::span<const uint8_t> body);
struct KeyShareEntry {
  uint16_t group;
  Bytes share;
};
Bytes KeySharesBody(const std::vector<KeyShareEntry>& shares);
Result<std::vector<KeyShareEntry>> ParseKeySharesBody(std::span<const uint8_t> body);

// GREASE values (RFC 8701) are 0x?A?A.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// A prepared hello: the values, the bytes to send and the private halves of its key shares.
struct HandshakeState {
  ClientHello hello;
  Bytes raw;
  std::vector<KeyShareKey> keys;
  // TLS 1.2: keys an editor committed to before the hello went out; the key exchange uses the one
  // of the server's curve instead of a fresh key.
  std::vector<KeyShareKey> tls12_keys;

  // Marshals the hello into raw again and drops the private keys of shares no longer offered.
  Status Build();
};

// What the connection asks a shape for.
struct HelloParams {
  std::string server_name;  // empty or an IP address: no server_name extension
  std::vector<std::string> alpn;
  uint16_t min_version = kTls12;
  uint16_t max_version = kTls13;
  // Overrides of the own shape (empty: its defaults).
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_share_groups;
};

// One hello shape: how the hello of a client is laid out.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual Result<HandshakeState> Prepare(const HelloParams& p) const = 0;
  // Browser family of the shape ("Chrome", "Firefox", ...); "Velora" for the own shape.
  virtual std::string Client() const = 0;
  virtual std::string Version() const = 0;
};
using ShapePtr = std::shared_ptr<const Shape>;

// The client's own hello: no imitation, just what this client implements.
ShapePtr OwnShape();

}  // namespace orvane::component::tls::client
