/*
 * Turns the version 4 commands into bytes and back. A reader whose name ends in WithHead takes a
 * head that was already read, refuses one of another type, and then takes the fields from the
 * Reader; ReadConnect, ReadPacket and ReadResponse read the head first and hand over to it. The
 * writers append to the caller's buffer, and their field order has to match the readers', so a
 * change on one side needs the same change on the other.
 */
#include "transport/tuic/v4/protocol.h"

#include <algorithm>

#include "common/crypto/blake3/blake3.h"

namespace orvane::transport::tuic::v4 {

namespace {

Status CheckType(const CommandHead& h, CommandType want) {
  return CheckCommandType(h, static_cast<uint8_t>(want), CommandTypeString);
}

void PutHead(Bytes& b, CommandType t) { PutCommandHead(b, kVersion, static_cast<uint8_t>(t)); }

}  // namespace

// The fixed 11 in BytesLen is 2 for the head, 4 for the association, 2 for the length and 3 around
// the address bytes; 16 IPv6 bytes bring it to 27.
const size_t kPacketOverhead = PacketOverheadOf<Packet>();

std::string CommandTypeString(uint8_t t) {
  return t == static_cast<uint8_t>(CommandType::kResponse) ? "Response" : tuic::CommandTypeString(t);
}

Result<std::array<uint8_t, 32>> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kAuthenticate); !s) return Fail(s.error());
  auto t = r.Take(32);
  if (!t) return Fail(t.error());
  std::array<uint8_t, 32> tkn{};
  std::copy(t->begin(), t->end(), tkn.begin());
  return tkn;
}

Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kConnect); !s) return Fail(s.error());
  return r.ReadAddress(true);
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kPacket); !s) return Fail(s.error());
  Packet p;
  auto id = r.U32();
  if (!id) return Fail(id.error());
  auto len = r.U16();
  if (!len) return Fail(len.error());
  auto addr = r.ReadAddress(true);
  if (!addr) return Fail(addr.error());
  // Takes the declared length, not whatever is left: with len 3 and 5 bytes remaining, 2 stay
  // unread in r.
  auto data = r.Take(*len);
  if (!data) return Fail(data.error());
  p.assoc_id = *id;
  p.len = *len;
  p.addr = std::move(*addr);
  p.data.assign(data->begin(), data->end());
  return p;
}

Result<uint32_t> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kDissociate); !s) return Fail(s.error());
  return r.U32();
}

Status ReadHeartbeatWithHead(const CommandHead& h, Reader&) {
  return CheckType(h, CommandType::kHeartbeat);
}

Result<uint8_t> ReadResponseWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kResponse); !s) return Fail(s.error());
  // The code is handed back as it came, so kResponseFailed is a successful read that the caller
  // has to test for.
  return r.U8();
}

Result<Address> ReadConnect(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadPacketWithHead(*h, r);
}

Result<uint8_t> ReadResponse(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadResponseWithHead(*h, r);
}

void WriteAuthenticate(Bytes& b, const std::array<uint8_t, 32>& token) {
  PutHead(b, CommandType::kAuthenticate);
  b.insert(b.end(), token.begin(), token.end());
}

void WriteConnect(Bytes& b, const Address& addr) {
  PutHead(b, CommandType::kConnect);
  PutAddress(b, addr, true);
}

void WritePacket(Bytes& b, const Packet& p) {
  PutHead(b, CommandType::kPacket);
  PutU32(b, p.assoc_id);
  // len goes out as the caller set it and is not derived from data; the two must agree, or the
  // reader cuts the payload in the wrong place.
  PutU16(b, p.len);
  PutAddress(b, p.addr, true);
  b.insert(b.end(), p.data.begin(), p.data.end());
}

void WriteDissociate(Bytes& b, uint32_t assoc_id) {
  PutHead(b, CommandType::kDissociate);
  PutU32(b, assoc_id);
}

void WriteResponse(Bytes& b, uint8_t rep) {
  PutHead(b, CommandType::kResponse);
  b.push_back(rep);
}

std::array<uint8_t, 32> GenTKN(std::string_view token) {
  // The text alone decides the result, not the connection, so a token can be worked out once and
  // reused.
  return crypto::blake3::Hash(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

}  // namespace orvane::transport::tuic::v4
