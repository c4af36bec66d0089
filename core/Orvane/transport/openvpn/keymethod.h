// Key method 2: the records each side sends inside TLS (random key sources, options string,
// credentials, peer info) and the data-channel keys derived from them with the TLS 1.0 PRF.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>

#include "transport/openvpn/codec.h"

namespace orvane::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> pre_master{};
  std::array<uint8_t, 32> random1{}, random2{};
};

struct KeyMaterial {
  Bytes send_cipher, send_hmac;  // hmac slots: 64 bytes
  Bytes recv_cipher, recv_hmac;
};

// "key method 2 packet too short" and "openvpn string truncated": more plaintext is needed.
const Error& ErrKM2TooShort();
const Error& ErrStringTruncated();

Result<KeySource> NewClientKeySource();
Bytes MarshalClientRecord(const KeySource& k, const std::string& options,
                          const std::string& username, const std::string& password,
                          const std::string& peer_info);
struct ServerRecord {
  std::array<uint8_t, 32> random1{}, random2{};
  std::string options;
  size_t consumed = 0;
};
Result<ServerRecord> ParseServerRecord(std::span<const uint8_t> b);

Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource& client, const ServerRecord& server,
                                            const SessionID& client_sid,
                                            const SessionID& server_sid, size_t key_len);
// The TLS 1.0 PRF (P_MD5 xor P_SHA1) as OpenVPN uses it.
void OpenVPNPRF(std::span<const uint8_t> secret, std::string_view label,
                std::initializer_list<std::span<const uint8_t>> seeds, std::span<uint8_t> out);

std::string OptionsString(const std::string& proto, const std::string& cipher,
                          const std::string& auth, const std::string& comp_lzo);
std::string PeerInfoText(const std::string& cipher, const std::vector<std::string>& data_ciphers,
                         const std::string& comp_lzo, const std::map<std::string, std::string>& extra);

}  // namespace orvane::transport::openvpn
