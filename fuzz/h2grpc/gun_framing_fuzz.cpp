// The gun message reader takes a server's response body apart before anything has checked it.
// Input: a piece-size byte, an output-size byte, then the body. Fed in pieces into buffers of the
// given size, the reader never writes past the buffer, never hands out more payload than the
// body held, consumes its input or fails, and stays failed once it failed.
//
// With the top bit of the piece-size byte set, the body is instead a list of chunks (a length
// byte, then the bytes) that the writer's framing encodes: the reader must give them back
// exactly.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "transport/gun/gun.h"

using namespace orvane;
using transport::gun::MessageDecoder;

namespace {

// Decodes body in pieces; false when an invariant broke. out gets the payload.
bool Decode(std::span<const uint8_t> body, size_t piece, size_t out_size, std::string* out,
            bool* failed) {
  MessageDecoder d;
  std::vector<uint8_t> buf(out_size);
  for (size_t off = 0; off < body.size(); off += piece) {
    std::span<const uint8_t> in = body.subspan(off, std::min(piece, body.size() - off));
    while (!in.empty()) {
      size_t before = in.size();
      auto n = d.Decode(in, buf);
      if (!n) {
        *failed = true;
        std::span<const uint8_t> again = body.subspan(0, 1);
        if (d.Decode(again, buf)) return false;  // a failed reader must stay failed
        return true;
      }
      if (*n > buf.size()) return false;
      if (*n == 0 && in.size() == before) return false;  // no progress
      out->append(buf.begin(), buf.begin() + *n);
    }
  }
  return out->size() <= body.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = (data[0] & 0x7F) + 1;
  size_t out_size = data[1] + 1;
  std::span<const uint8_t> rest(data + 2, size - 2);
  if (data[0] & 0x80) {
    std::string body, want;
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest[0], rest.size() - 1);
      uint8_t h[transport::gun::kHeadroom];
      size_t hn = transport::gun::PutHeader(h, n);
      body.append(reinterpret_cast<const char*>(h), hn);
      body.append(reinterpret_cast<const char*>(rest.data() + 1), n);
      want.append(reinterpret_cast<const char*>(rest.data() + 1), n);
      rest = rest.subspan(1 + n);
    }
    std::string got;
    bool failed = false;
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (!Decode(b, piece, out_size, &got, &failed) || failed || got != want) std::abort();
    if (MessageDecoder().AtEnd()) std::abort();
    return 0;
  }
  std::string got;
  bool failed = false;
  if (!Decode(rest, piece, out_size, &got, &failed)) std::abort();
  return 0;
}
