// The bundle readers on hostile bodies: the whole-body reader the server uses and the streaming
// reader of the client, fed in pieces whose sizes the first byte picks. Both must give the same
// datagrams and agree on whether the body ended cleanly.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/net/conn.h"
#include "transport/mekya/bundle.h"

using namespace orvane;
using namespace orvane::transport::mekya;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> body(data + 1, size - 1);
  BundleReader r(body);
  std::vector<std::vector<uint8_t>> whole;
  bool clean = false;
  for (;;) {
    auto d = r.Next();
    if (!d) {
      clean = Is(d.error(), net::ErrEOF());
      break;
    }
    whole.push_back(std::move(*d));
  }
  BundleStream s;
  std::vector<std::vector<uint8_t>> streamed;
  std::vector<uint8_t> d;
  for (size_t off = 0; off < body.size(); off += piece) {
    s.Feed(body.subspan(off, std::min(piece, body.size() - off)));
    while (s.Next(d)) streamed.push_back(d);
  }
  if (streamed != whole) std::abort();
  if (static_cast<bool>(s.Finish()) != clean) std::abort();
  // Writing the datagrams back gives a body that reads the same.
  std::string again;
  for (const auto& w : whole) {
    if (!WritePacketBundle(again, w)) std::abort();
  }
  BundleReader back(std::span(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
  for (const auto& w : whole) {
    auto n = back.Next();
    if (!n || *n != w) std::abort();
  }
  return 0;
}
