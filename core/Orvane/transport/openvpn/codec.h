// OpenVPN control packets: the first byte (opcode and key id), the sender's session id, the
// acknowledgement array, the message id and the payload; and the three protections of the control
// channel (tls-auth, tls-crypt, tls-crypt-v2) that wrap them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "transport/openvpn/config.h"

namespace orvane::transport::openvpn {

enum Opcode : uint8_t {
  kHardResetClientV1 = 1,
  kHardResetServerV1 = 2,
  kSoftResetV1 = 3,
  kControlV1 = 4,
  kAckV1 = 5,
  kDataV1 = 6,
  kHardResetClientV2 = 7,
  kHardResetServerV2 = 8,
  kDataV2 = 9,
  kHardResetClientV3 = 10,
  kControlWkcV1 = 11,
};

std::string OpcodeName(uint8_t op);
bool IsControl(uint8_t op);
bool HasMessageID(uint8_t op);

using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& s) {
  for (auto b : s)
    if (b) return false;
  return true;
}

inline constexpr size_t kMaxAcks = 8;

struct ControlPacket {
  uint8_t opcode = 0;
  uint8_t key_id = 0;
  SessionID local{};
  std::vector<uint32_t> acks;
  SessionID ack_remote{};
  uint32_t message_id = 0;
  Bytes payload;
};

// A protection of control packets. Wrap and Unwrap see the 9-byte header (first byte and session
// id), the replay packet id and time, and the plain body after the header.
class ControlCryptor {
 public:
  virtual ~ControlCryptor() = default;
  struct Unwrapped {
    std::array<uint8_t, 9> header;
    uint32_t packet_id = 0;
    uint32_t time = 0;
    Bytes body;
  };
  virtual Result<Unwrapped> Unwrap(std::span<const uint8_t> raw) const = 0;
  virtual Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packet_id, uint32_t time,
                             std::span<const uint8_t> body) const = 0;
  // Bytes the client's first reset carries behind the wrapped packet (tls-crypt-v2).
  virtual Bytes WrappedClientKey() const { return {}; }
};
using ControlCryptorPtr = std::shared_ptr<const ControlCryptor>;

// tls-auth: an HMAC with the session's `auth` digest over packet id, time, header and body.
Result<ControlCryptorPtr> NewTLSAuth(const Bytes& key, const std::string& direction,
                                     const std::string& digest);
// tls-crypt: AES-256-CTR with an HMAC-SHA256 tag that doubles as the IV. client: the client role.
Result<ControlCryptorPtr> NewTLSCrypt(const Bytes& key, bool client);
Result<ControlCryptorPtr> NewTLSCryptV2(const Bytes& key, const Bytes& wrapped);

Result<Bytes> EncodePlain(const ControlPacket& p);
Result<Bytes> Encode(const ControlPacket& p, const ControlCryptor* c, uint32_t packet_id,
                     uint32_t time);
struct Decoded {
  ControlPacket packet;
  uint32_t packet_id = 0;
  uint32_t time = 0;
};
Result<Decoded> DecodeControlPacket(const ControlCryptor* c, std::span<const uint8_t> raw);
Status DecodeControlPlain(uint8_t opcode, std::span<const uint8_t> body, ControlPacket& out);

// The replay window of received protected control packets: 64 packet ids behind the highest one
// of the newest replay time. An id can be taken once; ids whose neighbours arrived more than 15 s
// ago expire (and with them every older id), so a late copy of an old packet cannot come back.
class ControlReplayWindow {
 public:
  static constexpr auto kExpiry = std::chrono::seconds(15);
  // now: the wall time of arrival.
  Status Check(uint32_t packet_id, uint32_t time, std::chrono::nanoseconds now);

 private:
  void Reap(int64_t now);

  bool seen_ = false;
  uint32_t time_ = 0;
  uint32_t high_ = 0;
  // slot i: packet id high_ - i; 0 not seen, 1 expired, else its arrival in nanoseconds.
  std::array<int64_t, 64> slots_{};
};

}  // namespace orvane::transport::openvpn
