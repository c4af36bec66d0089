// Parsers of every handshake message a server sends. Each checks the message against its
// declared lengths and the protocol's bounds and refuses trailing bytes, duplicate extensions
// and values out of range; what a message means for the handshake is checked by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/client/wire.h"

namespace orvane::component::tls::client {

// Handshake message types.
enum : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kMessageHash = 254,
};

// Extension types.
enum : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskKeyExchangeModes = 45,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtApplicationSettingsOld = 17513,
  kExtApplicationSettings = 17613,
  kExtEncryptedClientHello = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

// The random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
extern const std::array<uint8_t, 32> kHelloRetryRandom;

// A parse failure carries the alert the client sends for it.
Error ParseError(std::string_view what);

struct ServerHello {
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  bool retry = false;  // a HelloRetryRequest
  std::vector<uint16_t> extensions;  // in received order
  uint16_t supported_version = 0;
  uint16_t key_share_group = 0;  // ServerHello: the share's group; retry: the group asked for
  Bytes key_share;
  Bytes cookie;
  bool has_psk = false;
  uint16_t psk_identity = 0;
  bool extended_master_secret = false;
  bool has_renegotiation_info = false;
  Bytes renegotiation_info;
  std::string alpn;
  bool has_alpn = false;
  bool session_ticket = false;
  bool Has(uint16_t type) const;
};
Result<ServerHello> ParseServerHello(std::span<const uint8_t> body);

struct EncryptedExtensions {
  std::vector<uint16_t> extensions;
  std::string alpn;
  bool has_alpn = false;
  bool early_data = false;
};
Result<EncryptedExtensions> ParseEncryptedExtensions(std::span<const uint8_t> body);

struct CertificateMsg {
  Bytes context;                    // TLS 1.3
  std::vector<Bytes> certificates;  // DER, leaf first
};
Result<CertificateMsg> ParseCertificate(std::span<const uint8_t> body, bool tls13);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  Bytes signature;
};
Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> body);

struct CertificateRequestMsg {
  Bytes context;  // TLS 1.3
};
Result<CertificateRequestMsg> ParseCertificateRequest(std::span<const uint8_t> body, bool tls13);

struct NewSessionTicketMsg {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  Bytes nonce;
  Bytes ticket;
  uint32_t max_early_data = 0;
};
Result<NewSessionTicketMsg> ParseNewSessionTicket(std::span<const uint8_t> body, bool tls13);

struct ServerKeyExchangeMsg {
  uint16_t group = 0;
  Bytes point;
  Bytes params;  // the signed part: curve type, group and point
  uint16_t scheme = 0;
  Bytes signature;
};
Result<ServerKeyExchangeMsg> ParseServerKeyExchange(std::span<const uint8_t> body);

// KeyUpdate: whether the peer asks for an update in return.
Result<bool> ParseKeyUpdate(std::span<const uint8_t> body);

// Runs the parser of a message type over body (the fuzz target's entry; also used for
// messages whose only check is their form).
Status ParseAny(uint8_t type, std::span<const uint8_t> body, bool tls13);

// Handshake message framing: the largest message this client accepts (a long certificate chain
// fits; anything beyond is refused before it is buffered).
inline constexpr size_t kMaxHandshakeMessage = 1 << 17;

}  // namespace orvane::component::tls::client
