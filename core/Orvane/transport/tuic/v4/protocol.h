// The commands of TUIC version 4: the two-byte head (version 4, type), Authenticate (a 32-byte
// token, the BLAKE3 hash of the token text), Connect (an address; the server answers with a
// Response), Packet (association, length, address, data), Dissociate, Heartbeat and Response.
// The address always ends with its port.
#pragma once

#include <array>
#include <string>

#include "transport/tuic/types/types.h"

namespace orvane::transport::tuic::v4 {

inline constexpr uint8_t kVersion = 4;

enum class CommandType : uint8_t {
  kAuthenticate = 0x00,
  kConnect = 0x01,
  kPacket = 0x02,
  kDissociate = 0x03,
  kHeartbeat = 0x04,
  kResponse = 0xff,
};
// The shared names, and "Response" for 0xff.
std::string CommandTypeString(uint8_t t);

using tuic::CommandHead;
using tuic::ReadCommandHead;

struct Packet {
  uint32_t assoc_id = 0;
  uint16_t len = 0;
  Address addr;
  Bytes data;
  size_t BytesLen() const { return 11 + addr.addr.size() + data.size(); }
};

inline constexpr uint8_t kResponseSucceeded = 0x00;
inline constexpr uint8_t kResponseFailed = 0xff;

// A Packet with an IPv6 address and no data: 27 bytes.
extern const size_t kPacketOverhead;

// Each checks the head's type first: "error command type: %s".
Result<std::array<uint8_t, 32>> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<uint32_t> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Status ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<uint8_t> ReadResponseWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnect(Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<uint8_t> ReadResponse(Reader& r);

void WriteAuthenticate(Bytes& b, const std::array<uint8_t, 32>& token);
void WriteConnect(Bytes& b, const Address& addr);
void WritePacket(Bytes& b, const Packet& p);
void WriteDissociate(Bytes& b, uint32_t assoc_id);
void WriteResponse(Bytes& b, uint8_t rep);

// The token of a token text: its BLAKE3 hash.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace orvane::transport::tuic::v4
