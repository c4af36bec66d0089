// The configuration of one OpenVPN client session: the server, the transport, the data cipher
// and digest, the inline certificate blocks, the control-channel protection keys and the
// credentials. The outbound fills it and calls Prepare once; the session only reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::openvpn {

using Bytes = std::vector<uint8_t>;

struct ClientConfig {
  std::string remote_host;
  uint16_t remote_port = 0;
  std::string proto;  // "udp" or "tcp" once prepared
  std::string dev;
  std::string cipher;
  std::string auth;
  std::string comp_lzo;  // "yes" turns the comp-lzo framing on
  std::string ca, cert, key;
  std::string tls_auth, tls_crypt, tls_crypt_v2;
  std::string key_direction;  // "", "0" or "1"
  std::string username, password;
  std::map<std::string, std::string> peer_info;
  std::chrono::nanoseconds ping_interval{0};
  std::chrono::nanoseconds ping_restart{0};
  std::chrono::nanoseconds transition_window{0};
  bool transition_window_set = false;
  std::vector<std::string> data_ciphers;
  std::string fallback_cipher;
  // The name the server's certificate must carry (common name or subject alternative name);
  // empty: not checked.
  std::string verify_x509_name;

  // Decoded by Prepare.
  Bytes tls_auth_key, tls_crypt_key, tls_crypt_v2_key, tls_crypt_v2_wrapped;

  // Normalises the transport, device, cipher, digest and comp-lzo words, checks the supported
  // subset and decodes the static keys.
  Status Prepare();
  Status Validate() const;
  // The data cipher from what the server pushed (a list and a single cipher, either empty).
  Result<std::string> NegotiateCipher(const std::vector<std::string>& pushed_list,
                                      const std::string& pushed_cipher) const;
  // "host:port", the host in brackets when it holds a colon.
  std::string RemoteAddress() const;
  // The cipher named in the options string and the peer info.
  std::string OfferedCipher() const;
};

std::string NormalizeProto(std::string_view s);
std::string NormalizeCipher(std::string_view s);
std::string NormalizeAuth(std::string_view s);
std::string NormalizeCompLZO(std::string_view s);
bool IsSupportedCipher(std::string_view c);
bool IsAEADCipher(std::string_view c);
// 32 for the 256-bit ciphers, 24 for the 192-bit ones, 16 for every other name.
size_t CipherKeyLength(std::string_view c);

// The 256 bytes of an OpenVPN static key file (version 1).
Result<Bytes> DecodeStaticKey(std::string_view text);
struct TLSCryptV2ClientKey {
  Bytes key;      // 256 bytes
  Bytes wrapped;  // opaque, sent to the server in the first reset
};
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view pem);

}  // namespace orvane::transport::openvpn
