// The v4 command readers on any bytes: every command type, and a read Packet written back reads
// the same.
#include <cstdlib>

#include "transport/tuic/v4/protocol.h"

using namespace orvane::transport::tuic;

// Reads one command head, then runs the body reader of each listed type over the same following
// bytes whatever type the input named, so a single input reaches them all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Reader r(in);
  auto h = v4::ReadCommandHead(r);
  if (!h) return 0;
  (void)v4::CommandTypeString(h->type);
  for (uint8_t t : {0x00, 0x01, 0x02, 0x03, 0x04, 0xff}) {
    v4::CommandHead head{h->ver, t};
    // Each type gets a fresh reader just past the two head bytes (version, type); the early return
    // above keeps this offset within the input.
    Reader rr(in.subspan(2));
    switch (t) {
      case 0x00: (void)v4::ReadAuthenticateWithHead(head, rr); break;
      case 0x01: {
        auto a = v4::ReadConnectWithHead(head, rr);
        if (a) (void)a->String();
        break;
      }
      case 0x02: {
        auto p = v4::ReadPacketWithHead(head, rr);
        if (p) {
          Bytes b;
          v4::WritePacket(b, *p);
          // ReadPacket parses the head itself, so this also covers the head WritePacket put in
          // front.
          Reader again(b);
          auto q = v4::ReadPacket(again);
          if (!q || q->data != p->data || q->addr.addr != p->addr.addr) std::abort();
        }
        break;
      }
      case 0x03: (void)v4::ReadDissociateWithHead(head, rr); break;
      case 0x04: (void)v4::ReadHeartbeatWithHead(head, rr); break;
      default: (void)v4::ReadResponseWithHead(head, rr); break;
    }
  }
  return 0;
}
