// Hello shapes: a table-driven description of a client's ClientHello (its cipher suites,
// extensions in their order, groups, key shares, signature schemes, GREASE and padding), the
// fixed browser shapes, the seeded randomized shape, and the fingerprint words that select them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/tls/client/hello.h"

namespace orvane::component::tls::client {

// Placeholder in the tables for a GREASE value; the n-th placeholder of a hello gets the n-th
// value drawn for the connection (browsers draw them per connection).
inline constexpr uint16_t kGreasePlaceholder = 0x0a0a;

struct ShapeSpec {
  std::string client, version;
  std::vector<uint16_t> cipher_suites;
  // Extension types in order; kGreasePlaceholder marks a GREASE extension.
  std::vector<uint16_t> extensions;
  // Whether the extensions (other than GREASE and the pre-shared key) are shuffled per hello.
  bool shuffle_extensions = false;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_share_groups;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> signature_algorithms_cert;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;  // used when the connection asks for none
  std::vector<uint16_t> cert_compression;
  std::vector<uint16_t> delegated_credentials;
  std::vector<std::string> application_settings;
  uint16_t record_size_limit = 0;
  uint8_t psk_modes = 1;  // psk_dhe_ke
  // Pads the hello to at least 512 bytes when it would fall between 256 and 511 (the padding
  // extension must then be listed in `extensions`).
  bool boring_padding = false;
  // A GREASE encrypted_client_hello extension body (listed as kExtEncryptedClientHello).
  bool grease_ech = false;
  bool empty_session_id = false;
};

class SpecShape : public Shape {
 public:
  explicit SpecShape(ShapeSpec spec) : spec_(std::move(spec)) {}
  Result<HandshakeState> Prepare(const HelloParams& p) const override;
  std::string Client() const override { return spec_.client; }
  std::string Version() const override { return spec_.version; }
  const ShapeSpec& spec() const { return spec_; }

 private:
  ShapeSpec spec_;
};

}  // namespace orvane::component::tls::client
