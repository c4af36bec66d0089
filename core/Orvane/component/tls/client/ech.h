// Encrypted client hello, both halves, as the engine's own TLS 1.3 handshakes use it.
//
// Client: the prepared hello becomes the inner hello; it is sealed (HPKE, under the first
// configuration of the list whose suite is supported) into the encrypted_client_hello extension
// of an outer hello that names the configuration's public name instead. The inner hello is sent
// whole: no extension is compressed into ech_outer_extensions.
//
// Server: the outer hello's extension is read, opened with the key whose configuration has the
// extension's config id (or, when none matches, with every key), and the inner hello is rebuilt
// from the EncodedClientHelloInner: the outer's session id back in, ech_outer_extensions expanded
// from the outer hello. A hello no key opens is rejected: the handshake goes on with the outer
// hello and the server offers its configurations to retry with.
//
// Both sides: the 8 bytes at the end of ServerHello.random that confirm the server took the inner
// hello.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/client/crypto.h"
#include "component/tls/client/hello.h"
#include "component/tls/tls.h"

namespace orvane::component::tls::client {

inline constexpr uint16_t kExtECHOuterExtensions = 0xfd00;

// What a client keeps after sealing: the inner hello (as the transcript sees it when the server
// takes it) and the public name the outer hello carries.
struct ECHSealed {
  ClientHello inner;
  Bytes inner_raw;
  std::string public_name;
};

// Turns hs's hello into the outer hello carrying it sealed (hs.hello and hs.raw are replaced).
// server_name is the inner hello's name (for the padding). Errors: "tls: no supported ECH
// configuration", "tls: encrypted client hello needs TLS 1.3", and the list's parse errors.
Result<ECHSealed> SealInnerHello(HandshakeState& hs, std::span<const uint8_t> config_list,
                                 const std::string& server_name);

// The confirmation: the first 8 bytes of HKDF-Expand-Label(HKDF-Extract(0, inner random),
// "ech accept confirmation", Hash(inner hello || server hello with the last 8 random bytes zero)).
// server_hello is the whole message, header included.
Bytes ECHAcceptConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                            std::span<const uint8_t> inner_raw,
                            std::span<const uint8_t> server_hello);

// The outer form of the encrypted_client_hello extension.
struct ECHOuterExtension {
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  Bytes enc, payload;
};
// nullopt: the extension is of the inner form. Error: "tls: malformed encrypted client hello".
Result<std::optional<ECHOuterExtension>> ParseECHExtension(std::span<const uint8_t> body);

// Rebuilds the ClientHelloInner from the decrypted EncodedClientHelloInner (a hello body without
// session id, then zero padding) and the outer hello. Errors: "tls: malformed encoded inner
// hello", "tls: invalid ech_outer_extensions", "tls: inner hello without its
// encrypted_client_hello marker".
Result<ClientHello> DecodeInnerHello(std::span<const uint8_t> encoded, const ClientHello& outer);

// What the server made of an outer hello's extension.
struct ECHOpened {
  bool accepted = false;  // false: no key opened it, the outer hello goes on
  ClientHello inner;
  Bytes inner_raw;
};
// outer_raw is the outer hello message as received. Errors: a malformed extension, an extension
// of the inner form, and DecodeInnerHello's errors on a hello that opened.
Result<ECHOpened> OpenInnerHello(const ClientHello& outer, std::span<const uint8_t> outer_raw,
                                 const std::vector<EncryptedClientHelloKey>& keys);

// The ECHConfigList a server that rejected the inner hello offers: the configurations of the keys
// marked to be sent as retry configurations, or of all keys when none is marked.
Bytes RetryConfigList(const std::vector<EncryptedClientHelloKey>& keys);

}  // namespace orvane::component::tls::client
