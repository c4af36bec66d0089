// Datagrams and packet payloads come from anyone on the path: header parsing, header and packet
// protection removal and frame parsing must never crash, overrun or loop, and every frame they
// accept must write back to bytes that read as the same frame.
#include <cstdint>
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

void Check(bool ok) {
  if (!ok) std::abort();
}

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
