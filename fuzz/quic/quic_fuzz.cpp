// Datagrams and packet payloads come from anyone on the path: header parsing, header and packet
// protection removal and frame parsing must never crash, overrun or loop, and every frame they
// accept must write back to bytes that read as the same frame.
//
// A peer that holds the keys can send any frames in any packet, so besides opening client
// Initials with the keys anyone derives, every packet of the datagram (long headers of both
// versions, short headers) is also sealed as it stands, in the clear, with keys of each cipher
// suite from a fixed secret, and opened again: the opened payload must equal what was sealed, and
// its frames are parsed in the packet's space (Handshake, 0-RTT and 1-RTT frames included).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/wire/frame.h"
#include "transport/quic/wire/packet.h"

using namespace orvane;
using namespace orvane::transport::quic;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}
#define Check(x) ((x) ? void() : Fail(#x))

void FramesRoundTrip(std::span<const uint8_t> payload, wire::PacketSpace space) {
  size_t frames = 0;
  auto s = wire::ParseFrames(payload, space, [&](const wire::Frame& f) -> Status {
    ++frames;
    std::vector<uint8_t> out;
    wire::AppendFrame(f, out);
    wire::Reader r(out);
    auto back = wire::ParseFrame(r);
    Check(back.has_value() && *back == f);
    Check(wire::FrameAllowed(f, space));
    return Ok();
  });
  // Every frame takes at least one byte.
  Check(frames <= payload.size());
  (void)s;
}

wire::PacketSpace SpaceOf(wire::PacketType t) {
  switch (t) {
    case wire::PacketType::kInitial:
      return wire::PacketSpace::kInitial;
    case wire::PacketType::kZeroRtt:
      return wire::PacketSpace::kZeroRtt;
    case wire::PacketType::kHandshake:
      return wire::PacketSpace::kHandshake;
    default:
      return wire::PacketSpace::kOneRtt;
  }
}

// Seals the packet (its header in the clear) with keys of suite and opens it again.
void SealAndOpen(const wire::Header& h, std::span<const uint8_t> packet,
                 protect::CipherSuite suite) {
  static const uint8_t kSecret[48] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                      25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                                      37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48};
  // (A long header of a version this stack does not speak parses with no type of its own.)
  const bool short_header = !(packet[0] & 0x80);
  const uint32_t version = short_header ? wire::kVersion1 : h.version;
  if (!wire::IsSupportedVersion(version) || h.pn_offset == 0) return;
  const size_t pn_len = (packet[0] & 3) + 1;
  const size_t header_len = h.pn_offset + pn_len;
  if (packet.size() < header_len + 16) return;
  const size_t plaintext_len = packet.size() - header_len - 16;
  if (pn_len + plaintext_len < 4) return;
  auto keys = protect::DeriveKeys(version, suite,
                                  std::span(kSecret, protect::SecretLength(suite)));
  Check(keys.has_value());
  auto p = protect::Protector::New(suite, *keys);
  Check(p.has_value());
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | packet[h.pn_offset + i];
  std::vector<uint8_t> buf(packet.begin(), packet.end());
  auto sealed = (*p)->Seal(buf, h.pn_offset, header_len, plaintext_len, pn);
  if (!sealed) return;
  Check(*sealed == packet.size());
  auto o = (*p)->Open(buf, h.pn_offset, -1);
  Check(o.has_value());
  Check(o->pn == pn);
  Check(o->payload.size() == plaintext_len &&
        std::equal(o->payload.begin(), o->payload.end(), packet.begin() + header_len));
  FramesRoundTrip(o->payload, SpaceOf(h.type));
}

void Datagram(std::span<const uint8_t> datagram) {
  size_t at = 0;
  while (at < datagram.size()) {
    auto rest = datagram.subspan(at);
    auto h = wire::ParseHeader(rest, 8);
    if (!h) return;
    Check(h->packet_end <= rest.size());
    Check(h->pn_offset <= h->packet_end);
    if (h->type == wire::PacketType::kRetry && wire::IsSupportedVersion(h->version)) {
      protect::VerifyRetry(h->version, h->dcid, rest);
    }
    if (h->type == wire::PacketType::kInitial && wire::IsSupportedVersion(h->version)) {
      // A server opens a client's Initial with keys anyone can derive from its header.
      auto secrets = protect::DeriveInitialSecrets(h->version, h->dcid);
      Check(secrets.has_value());
      auto keys =
          protect::DeriveKeys(h->version, protect::CipherSuite::kAes128Gcm, secrets->client);
      Check(keys.has_value());
      auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
      Check(p.has_value());
      std::vector<uint8_t> packet(rest.begin(), rest.begin() + h->packet_end);
      if (auto o = (*p)->Open(packet, h->pn_offset, -1)) {
        Check(o->payload.data() >= packet.data() &&
              o->payload.data() + o->payload.size() <= packet.data() + packet.size());
        FramesRoundTrip(o->payload, wire::PacketSpace::kInitial);
      }
    }
    if (h->type != wire::PacketType::kVersionNegotiation && h->type != wire::PacketType::kRetry &&
        (h->type == wire::PacketType::kOneRtt || wire::IsSupportedVersion(h->version)) &&
        h->packet_end > h->pn_offset) {
      const auto suite = static_cast<protect::CipherSuite>((datagram.size() + at) % 3);
      SealAndOpen(*h, rest.subspan(0, h->packet_end), suite);
    }
    if (h->type == wire::PacketType::kOneRtt || h->type == wire::PacketType::kVersionNegotiation ||
        h->type == wire::PacketType::kRetry || !wire::IsSupportedVersion(h->version) ||
        h->packet_end == 0)
      return;
    at += h->packet_end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Datagram(in);
  for (auto space : {wire::PacketSpace::kInitial, wire::PacketSpace::kZeroRtt,
                     wire::PacketSpace::kHandshake, wire::PacketSpace::kOneRtt})
    FramesRoundTrip(in, space);
  return 0;
}
