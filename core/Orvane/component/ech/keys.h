// The server side of encrypted client hello: the "ECH KEYS" PEM format (entries of a 2-byte-length
// HPKE private key and a 2-byte-length ECHConfig) and its loading into a TLS server configuration,
// from inline text or from a file inside the safe paths that is re-read when it changes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/tls.h"
#include "constant/path/path.h"

namespace orvane::component::ech {

using ECHServerKey = tls::EncryptedClientHelloKey;

// The entries of an "ECH KEYS" block, each with send_as_retry false. Errors: "error parsing
// private key", "error parsing config", "empty ECH keys".
Result<std::vector<ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> data);

// Exactly one PEM block of type "ECH KEYS" and nothing after it ("invalid ECH keys pem"); bad
// entries give "parse ECH keys: %w".
Result<std::vector<ECHServerKey>> ParseECHKeysPEM(std::string_view text);

// Installs the keys of key (inline PEM, or a path resolved against the home directory of paths
// that must be safe; null paths: inline only) as cfg's key source. An empty key does nothing. Keys from a file follow the file: the
// source looks at the file's change time and size on each handshake and re-reads it after a
// change, keeping the previous keys when the new contents cannot be read or parsed.
Status LoadECHKey(std::string_view key, tls::ServerConfig& cfg,
                  const constant::path::RecordPtr& paths);

}  // namespace orvane::component::ech
