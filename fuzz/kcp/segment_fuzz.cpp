// The KCP engine reading hostile datagrams: the segment parser, acknowledgement and window
// handling, reassembly and the FEC decoder in front of it. First byte picks the FEC layout.
#include <cstdint>
#include <vector>

#include "transport/kcp/fec.h"
#include "transport/kcp/kcp.h"

using namespace orvane::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool fec = data[0] & 1;
  bool stream = data[0] & 2;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<SegmentView> views;
  ParseSegments(rest, views);
  size_t out = 0;
  Kcp k(views.empty() ? 0 : views.front().conv, [&](std::span<uint8_t> d) { out += d.size(); });
  k.SetStream(stream);
  k.SetWindow(8, 16);
  FecDecoder dec(3, 2);
  uint32_t now = 1;
  // Datagrams split at each 0xff 0xfe marker pair.
  size_t start = 0;
  for (size_t i = 0; i + 1 <= rest.size(); ++i) {
    bool end = i + 1 == rest.size() || (rest[i] == 0xff && i + 1 < rest.size() && rest[i + 1] == 0xfe);
    if (!end) continue;
    auto d = rest.subspan(start, i + 1 - start);
    start = i + 1;
    if (fec) {
      if (auto p = DataShardPayload(d)) k.Input(*p);
      for (auto& r : dec.Decode(d)) k.Input(r, false);
    } else {
      k.Input(d);
    }
    now += 37;
    k.Update(now);
    std::vector<uint8_t> buf(4096);
    while (k.PeekSize() >= 0 && k.Recv(buf) >= 0) {
    }
    uint8_t msg[300] = {};
    k.Send(std::span(msg, 1 + (now % 299)));
  }
  return 0;
}
