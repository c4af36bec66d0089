// The v5 command readers on any bytes: every command type, and a read Packet written back reads
// the same.
#include <cstdlib>

#include "transport/tuic/v5/protocol.h"

using namespace orvane::transport::tuic;

// Takes only the version from the input's head and substitutes types 0 to 5 in turn, so every body
// reader sees the same bytes after the head.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Reader r(in);
  auto h = v5::ReadCommandHead(r);
  // Stopping here on a failed head read is what keeps subspan(2) below within bounds.
  if (!h) return 0;
  (void)v5::CommandTypeString(h->type);
  for (uint8_t t = 0; t <= 5; ++t) {
    v5::CommandHead head{h->ver, t};
    Reader rr(in.subspan(2));
    switch (t) {
      case 0: (void)v5::ReadAuthenticateWithHead(head, rr); break;
      case 1: (void)v5::ReadConnectWithHead(head, rr); break;
      case 2: {
        auto p = v5::ReadPacketWithHead(head, rr);
        if (p) {
          Bytes b;
          v5::WritePacket(b, *p);
          Reader again(b);
          auto q = v5::ReadPacket(again);
          // Only payload and address bytes are compared; a mismatch in another field, such as the
          // packet id, would not abort.
          if (!q || q->data != p->data || q->addr.addr != p->addr.addr) std::abort();
          (void)p->addr.String();
          (void)p->addr.SocksAddr();
        }
        break;
      }
      case 3: (void)v5::ReadDissociateWithHead(head, rr); break;
      case 4: (void)v5::ReadHeartbeatWithHead(head, rr); break;
      // Reached only by t = 5, which parses the bytes as a bare address with no command around it.
      default: (void)rr.ReadAddress(false); break;
    }
  }
  return 0;
}
