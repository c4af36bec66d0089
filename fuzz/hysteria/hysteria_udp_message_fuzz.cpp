// Hysteria (version 1) UDP messages from datagrams: the reader must never overrun, a message it
// accepts must pack back to the very bytes, and reassembly of whatever it accepts (the input cut
// into datagrams, as one receiver sees them) must give only whole messages; fragmenting an
// accepted message and feeding the fragments back returns it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/hysteria/core/protocol.h"

using namespace orvane::transport::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = UnpackUDPMessage(in);
  if (m) {
    const Bytes back = m->Pack();
    if (back.size() != size || !std::equal(back.begin(), back.end(), in.begin())) std::abort();
    if (m->Size() != size) std::abort();
  }
  Defragger d;
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    if (auto part = UnpackUDPMessage(in.subspan(pos, n))) {
      const bool fragment = part->frag_count > 1;
      if (auto whole = d.Feed(std::move(*part))) {
        // Only whole messages come out; an assembled one is numbered as unfragmented.
        if (whole->frag_count > 1) std::abort();
        if (fragment && whole->frag_id != 0) std::abort();
      }
    }
    pos += n;
  }
  if (m && m->frag_count <= 1) {
    UDPMessage whole = *m;
    whole.msg_id = 9;
    auto frags = FragUDPMessage(whole, whole.HeaderSize() + 1 + size % 200);
    if (frags) {
      Defragger d2;
      std::optional<UDPMessage> got;
      for (auto& f : *frags) {
        if (f.Size() > whole.HeaderSize() + 1 + size % 200 && frags->size() > 1) std::abort();
        got = d2.Feed(std::move(f));
      }
      if (!got || got->data != whole.data) std::abort();
    }
  }
  return 0;
}
