// The mieru datagram reader: one UDP datagram from a peer, opened as a whole segment (nonce,
// sealed metadata, paddings, sealed payload), and then fed to a session the way the socket
// readers do. Raw bytes rarely pass the AEAD, so the input can instead give the fields of a
// segment that our writer seals under the fuzz key: the metadata checks, the length arithmetic
// and the session's sequence, acknowledgement, open and close handling all see peer-chosen
// values.
// Checks: no crash; a datagram our writer sealed opens to exactly what went in; one flipped byte
// outside the paddings makes it fail.
//
// Input: a mode byte (bit 0: seal from fields), then either the raw datagram or, sealed, a
// 32-byte metadata block followed by the payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/clock/clock.h"
#include "transport/mieru/session_udp.h"

using namespace orvane::transport::mieru;

namespace {
const Key& FuzzKey() {
  static const Key k = DeriveKey(HashedPassword("fuzz", "fuzz"), 0);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  auto c = *Cipher::New(FuzzKey(), Nonce{});
  std::vector<uint8_t> wire = in;
  if ((mode & 1) && in.size() >= kMetadataSize) {
    auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(in.data(), kMetadataSize));
    if (!m) return 0;
    std::span<const uint8_t> payload(in.data() + kMetadataSize, in.size() - kMetadataSize);
    if (IsSessionType(m->type) && payload.size() > kMaxSessionPayload) return 0;
    if (!SealDatagram(c, "fuzz", *m, payload, wire, uint8_t(mode >> 1 & 31), uint8_t(mode >> 3)))
      return 0;
    auto got = OpenDatagram(c, wire);
    if (!got || got->consumed != wire.size() ||
        !std::equal(got->payload.begin(), got->payload.end(), payload.begin(), payload.end()))
      abort();
    auto bad = wire;
    bad[size % kNonceSize] ^= 0x40;  // inside the nonce: both seals fail
    if (OpenDatagram(c, bad)) abort();
  }
  auto seg = OpenDatagram(c, wire);
  if (!seg) return 0;
  if (seg->consumed != wire.size()) abort();
  if (seg->meta.type == kOpenSessionRequest) (void)DecodeRequest(seg->payload);
  if (seg->meta.type == kOpenSessionResponse) (void)DecodeReply(seg->payload);
  // The session's handling of whatever the peer claims (both roles).
  boost::asio::io_context io;
  auto clk = std::make_shared<orvane::clock::ManualClock>();
  for (bool client : {true, false}) {
    UDPSession::Params p;
    p.ex = io.get_executor();
    p.clock = clk;
    p.is_client = client;
    p.session_id = seg->meta.session_id;
    p.key = FuzzKey();
    p.cipher = c;
    p.send = [](std::vector<uint8_t>) {};
    auto s = std::make_shared<UDPSession>(std::move(p));
    s->OnSegment(seg->meta, seg->payload);
    s->OnSegment(seg->meta, seg->payload);
    io.poll();
    clk->Advance(std::chrono::seconds(1));
    io.poll();
    s->End(orvane::Error::New("fuzz done"));
  }
  io.poll();
  return 0;
}
