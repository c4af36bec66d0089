// The commands of TUIC version 5: the two-byte head (version 5, type), Authenticate (UUID and a
// token exported from the connection's TLS handshake), Connect (an address, then the relayed
// bytes), Packet (association, packet id, fragment total and index, size, address, data),
// Dissociate and Heartbeat. Readers work on whole received byte runs (a datagram, a finished
// unidirectional stream, or the peeked front of a bidirectional one).
#pragma once

#include <array>
#include <string>

#include "common/utils/uuid.h"
#include "transport/tuic/types/types.h"

namespace orvane::transport::tuic::v5 {

inline constexpr uint8_t kVersion = 5;

enum class CommandType : uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
};
// Version 5 has the shared command types only.
using tuic::CommandTypeString;
using tuic::CommandHead;
using tuic::ReadCommandHead;

struct Authenticate {
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 32> token{};
};

struct Packet {
  uint16_t assoc_id = 0;
  uint16_t pkt_id = 0;
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  uint16_t size = 0;
  Address addr;
  Bytes data;
  // 13 + address bytes + data bytes (2 more than written for the none address).
  size_t BytesLen() const { return 13 + addr.addr.size() + data.size(); }
};

// The overhead of a Packet with an IPv6 address and no data (29), and the largest data one
// datagram carries by configuration (1197 - 29 = 1168).
extern const size_t kPacketOverhead;
extern const size_t kMaxFragmentSize;

// Each checks the head's type first: "error command type: %s".
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<uint16_t> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Status ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacket(Reader& r);

void WriteAuthenticate(Bytes& b, const Authenticate& a);
void WriteConnect(Bytes& b, const Address& addr);
void WritePacket(Bytes& b, const Packet& p);
void WriteDissociate(Bytes& b, uint16_t assoc_id);
void WriteHeartbeat(Bytes& b);

// The token: 32 bytes of keying material exported with the UUID's 16 bytes as the label and the
// password as the context.
Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const utils::UUID& uuid,
                                         std::string_view password);

}  // namespace orvane::transport::tuic::v5
