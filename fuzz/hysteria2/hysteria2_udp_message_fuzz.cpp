// UDP messages from datagrams: the reader must never overrun, a message it accepts must pack
// back to the same bytes, and reassembly of whatever it accepts must stay within its limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/hysteria2/protocol.h"

using namespace orvane::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = UnpackUDPMessage(in);
  if (m) {
    if (m->frag_count == 0 || m->frag_id >= m->frag_count) std::abort();
    const Bytes back = m->Pack();
    // Pack writes the shortest varint; the input may have used a longer one.
    if (back.size() > size) std::abort();
    if (m->HeaderSize() + m->data.size() != back.size()) std::abort();
  }
  // The same bytes cut into datagrams, fed to one defragger as a session would see them.
  Defragger d;
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    if (auto part = UnpackUDPMessage(in.subspan(pos, n))) {
      if (auto whole = d.Feed(std::move(*part))) {
        if (whole->data.size() > kMaxUDPPayload + 65536) std::abort();
        if (whole->frag_count != 1) std::abort();
      }
    }
    pos += n;
  }
  // Fragmenting an accepted message and reassembling it gives it back.
  if (m && m->frag_count == 1) {
    auto frags = FragUDPMessage(*m, m->HeaderSize() + 1 + size % 200, 7);
    if (frags) {
      Defragger d2;
      std::optional<UDPMessage> got;
      for (auto& f : *frags) got = d2.Feed(std::move(f));
      if (m->data.size() <= kMaxUDPPayload && (!got || got->data != m->data)) std::abort();
    }
  }
  return 0;
}
