// UDP fragment reassembly on any sequence of fragments: the input is a run of
// (packet id, total, index, length, data) records; a completed packet is never longer than what
// was fed for it and reassembly never crashes or reads out of bounds.
#include <cstdlib>

#include "transport/tuic/v5/packet_conn.h"

using namespace orvane::transport::tuic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto clock = std::make_shared<orvane::clock::ManualClock>();
  v5::Defragger d(clock, std::chrono::seconds(10), 8);
  Reader r(std::span<const uint8_t>(data, size));
  size_t fed = 0;
  for (;;) {
    auto id = r.U8();
    auto total = r.U8();
    auto idx = r.U8();
    auto len = r.U8();
    if (!id || !total || !idx || !len) break;
    auto body = r.Take(*len % 32);
    if (!body) break;
    if (*id & 0x80) clock->Advance(std::chrono::seconds(*id & 0x0f));
    v5::Packet p;
    p.pkt_id = *id & 0x07;
    p.frag_total = *total;
    p.frag_id = *idx;
    p.data.assign(body->begin(), body->end());
    p.size = static_cast<uint16_t>(p.data.size());
    fed += p.data.size();
    auto whole = d.Feed(std::move(p));
    if (whole && (whole->data.size() > fed || whole->frag_total > 1)) std::abort();
  }
  return 0;
}
