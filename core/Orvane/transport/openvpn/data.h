// The data channel of one key epoch: numbers, encrypts and authenticates the packets it sends
// (AEAD: AES-GCM or ChaCha20-Poly1305 with the packet id in the nonce; CBC: AES-CBC with a random
// IV and an HMAC over IV and ciphertext) and authenticates, decrypts and replay-checks the packets
// it receives. Also the comp-lzo framing of IP packets.
//
// A channel is used from one executor (the client's); it takes no lock.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>

#include "transport/openvpn/hmac.h"
#include "transport/openvpn/keymethod.h"

namespace orvane::transport::openvpn {

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr uint32_t kPacketIDRekeyThreshold = 0xFF000000;

class DataChannel {
 public:
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial& km, const std::string& cipher,
                                                  const std::string& auth, uint32_t peer_id,
                                                  uint8_t key_id);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  Result<Bytes> Encrypt(std::span<const uint8_t> payload);
  // The payload; the replay window moves only for an authentic packet.
  Result<Bytes> Decrypt(std::span<const uint8_t> packet);

  uint8_t KeyID() const { return key_id_; }
  bool AEAD() const { return aead_; }
  void MarkPeerActive() { peer_active_ = true; }
  bool PeerActive() const { return peer_active_; }
  // For tests: the next packet id to send is id + 1.
  void SetSendPacketID(uint32_t id) { send_id_ = id; }

 private:
  DataChannel() = default;
  Status Accept(uint32_t id);

  bool aead_ = false;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  Bytes send_key_, recv_key_;
  std::array<uint8_t, 12> send_iv_{}, recv_iv_{};
  std::unique_ptr<Hmac> send_mac_, recv_mac_;
  size_t auth_size_ = 0;
  uint8_t key_id_ = 0;
  Bytes header_;
  uint32_t send_id_ = 0;
  bool seen_ = false;
  uint32_t highest_ = 0;
  uint64_t window_ = 0;
  bool peer_active_ = false;
  Bytes rand_;
  size_t rand_off_ = 0;
};

// The header length of a data packet (1 for P_DATA_V1, 4 for P_DATA_V2).
Result<size_t> DataPacketHeaderSize(std::span<const uint8_t> p);

// The 16-byte keep-alive payload.
std::span<const uint8_t> PingPayload();
bool IsPing(std::span<const uint8_t> p);

// comp-lzo: the IP packet behind the "not compressed" marker.
Bytes LZOFrame(std::span<const uint8_t> ip);
// The IP packet of a comp-lzo plaintext. The LZO1X output is capped at max_out bytes.
const Error& ErrLZO();
Result<Bytes> LZOUnframe(std::span<const uint8_t> p, size_t max_out = 65536);
// LZO1X decompression with a cap on the output.
Result<Bytes> LZO1XDecompress(std::span<const uint8_t> in, size_t max_out);

}  // namespace orvane::transport::openvpn
