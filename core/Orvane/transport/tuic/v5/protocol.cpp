/*
 * Encodes and decodes the version 5 commands. The readers that are given a head check its type and
 * then take the fields in the order the matching writer appends them, while ReadPacket reads the
 * head itself first. GenToken serves both ends of a connection: the client sends its result in
 * Authenticate, and the server computes it again to compare.
 */
#include "transport/tuic/v5/protocol.h"

#include <algorithm>

namespace orvane::transport::tuic::v5 {

namespace {

Status CheckType(const CommandHead& h, CommandType want) {
  return CheckCommandType(h, static_cast<uint8_t>(want), CommandTypeString);
}

void PutHead(Bytes& b, CommandType t) { PutCommandHead(b, kVersion, static_cast<uint8_t>(t)); }

}  // namespace

// The fixed 13 in BytesLen is 2 for the head, 6 for association, packet id and size, 2 for
// fragment total and index, and 3 around the address bytes; 16 IPv6 bytes make it 29.
const size_t kPacketOverhead = PacketOverheadOf<Packet>();
// Must stay below kPacketOverhead: constants in one source file that need run-time initialisation
// get it in order of definition, so this one could otherwise be computed from 0.
const size_t kMaxFragmentSize = 1197 - kPacketOverhead;

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kAuthenticate); !s) return Fail(s.error());
  Authenticate a;
  auto u = r.Take(16);
  if (!u) return Fail(u.error());
  std::copy(u->begin(), u->end(), a.uuid.begin());
  auto t = r.Take(32);
  if (!t) return Fail(t.error());
  std::copy(t->begin(), t->end(), a.token.begin());
  return a;
}

Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kConnect); !s) return Fail(s.error());
  return r.ReadAddress(false);
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kPacket); !s) return Fail(s.error());
  Packet p;
  auto a = r.U16();
  if (!a) return Fail(a.error());
  auto id = r.U16();
  if (!id) return Fail(id.error());
  auto total = r.U8();
  if (!total) return Fail(total.error());
  auto fid = r.U8();
  if (!fid) return Fail(fid.error());
  auto size = r.U16();
  if (!size) return Fail(size.error());
  // The false has to match the one in WritePacket. With it the none address of later fragments
  // carries no port, where version 4 passes true.
  auto addr = r.ReadAddress(false);
  if (!addr) return Fail(addr.error());
  auto data = r.Take(*size);
  if (!data) return Fail(data.error());
  p.assoc_id = *a;
  p.pkt_id = *id;
  // Total and index are taken as received; Defragger::Feed is what checks one against the other.
  p.frag_total = *total;
  p.frag_id = *fid;
  p.size = *size;
  p.addr = std::move(*addr);
  p.data.assign(data->begin(), data->end());
  return p;
}

Result<uint16_t> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto s = CheckType(h, CommandType::kDissociate); !s) return Fail(s.error());
  return r.U16();
}

Status ReadHeartbeatWithHead(const CommandHead& h, Reader&) {
  return CheckType(h, CommandType::kHeartbeat);
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadPacketWithHead(*h, r);
}

void WriteAuthenticate(Bytes& b, const Authenticate& a) {
  PutHead(b, CommandType::kAuthenticate);
  b.insert(b.end(), a.uuid.begin(), a.uuid.end());
  b.insert(b.end(), a.token.begin(), a.token.end());
}

void WriteConnect(Bytes& b, const Address& addr) {
  PutHead(b, CommandType::kConnect);
  PutAddress(b, addr, false);
}

void WritePacket(Bytes& b, const Packet& p) {
  PutHead(b, CommandType::kPacket);
  PutU16(b, p.assoc_id);
  PutU16(b, p.pkt_id);
  b.push_back(p.frag_total);
  b.push_back(p.frag_id);
  // Has to equal data.size(), as the reader takes exactly this many bytes. SendFragmented sets it
  // for each fragment.
  PutU16(b, p.size);
  PutAddress(b, p.addr, false);
  b.insert(b.end(), p.data.begin(), p.data.end());
}

void WriteDissociate(Bytes& b, uint16_t assoc_id) {
  PutHead(b, CommandType::kDissociate);
  PutU16(b, assoc_id);
}

void WriteHeartbeat(Bytes& b) {
  PutHead(b, CommandType::kHeartbeat);
}

Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const utils::UUID& uuid,
                                         std::string_view password) {
  auto ctx = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  // A different password or UUID is no error here; it only yields a token that fails the
  // comparison.
  auto km = ExportKeyingMaterial(conn, uuid.bytes, ctx, 32);
  if (!km) return Fail(km.error());
  // Also stops a longer result, which the copy below would write past the end of t.
  if (km->size() != 32) return Fail("tuic: keying-material exporter gave a short token");
  std::array<uint8_t, 32> t{};
  std::copy(km->begin(), km->end(), t.begin());
  return t;
}

}  // namespace orvane::transport::tuic::v5
