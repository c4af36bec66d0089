// A peer decides the offsets, lengths and order of the STREAM frames a connection reassembles,
// and which of the packets it sent are acknowledged or lost: the receive side must hand out
// exactly the stream's bytes in order, and the send side must only ever put the stream's own
// bytes at their offsets into frames, whatever the sequence.
//
// Each input byte triple is one step: the first byte's low bits pick the step, the rest are its
// arguments. The stream's byte at offset i is Pattern(i) on both sides.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/quic/stream/stream_state.h"

using namespace orvane::transport::quic;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 8) + 7); }

std::vector<uint8_t> Bytes(uint64_t offset, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = Pattern(offset + i);
  return b;
}

void Receive(std::span<const uint8_t> in) {
  constexpr uint64_t kWindow = 1 << 16;
  stream::ReceiveState r(kWindow);
  uint64_t read = 0;
  std::vector<uint8_t> buf(4096);
  for (size_t at = 0; at + 3 <= in.size(); at += 3) {
    const uint8_t op = in[at];
    const uint64_t offset = (uint64_t{in[at + 1]} << 6 | (op >> 2)) * 16;  // up to ~64K
    const size_t len = in[at + 2] * 8u;
    if ((op & 3) == 3) {
      const size_t want = std::min<size_t>(buf.size(), len + 1);
      const size_t n = r.Read(std::span(buf).first(want));
      for (size_t i = 0; i < n; ++i) Check(buf[i] == Pattern(read + i));
      read += n;
      continue;
    }
    const bool fin = (op & 3) == 2;
    auto grown = r.OnFrame(offset, Bytes(offset, len), fin);
    if (!grown) continue;
    // What is ready never runs past what arrived.
    Check(r.Readable() <= kWindow);
  }
  // Everything left in order comes out as the stream's bytes.
  for (;;) {
    const size_t n = r.Read(buf);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) Check(buf[i] == Pattern(read + i));
    read += n;
  }
  if (r.AtEnd()) Check(r.FinalSize() && *r.FinalSize() == read);
}

void Send(std::span<const uint8_t> in) {
  stream::SendState s(1 << 14);
  uint64_t written = 0;
  struct Sent {
    uint64_t offset;
    size_t len;
    bool fin;
  };
  std::vector<Sent> sent;
  for (size_t at = 0; at + 3 <= in.size(); at += 3) {
    const uint8_t op = in[at] & 7;
    const size_t arg = size_t{in[at + 1]} << 8 | in[at + 2];
    switch (op) {
      case 0:
      case 1: {
        const size_t n = arg % 3000;
        s.Write(Bytes(written, n));
        written += n;
        break;
      }
      case 2:
        s.Finish();
        break;
      case 3:
      case 4: {
        uint64_t fresh = 0;
        auto c = s.NextView(arg % 1500 + 1, arg, &fresh);
        if (!c) break;
        Check(c->offset + c->data.size() <= written);
        for (size_t i = 0; i < c->data.size(); ++i) Check(c->data[i] == Pattern(c->offset + i));
        sent.push_back({c->offset, c->data.size(), c->fin});
        break;
      }
      case 5:
      case 6:
        if (!sent.empty()) {
          const Sent p = sent[arg % sent.size()];
          if (op == 5) {
            s.OnAcked(p.offset, p.len, p.fin);
          } else {
            s.OnLost(p.offset, p.len, p.fin);
          }
        }
        break;
      default:
        s.OnMaxStreamData(arg * 16);
        break;
    }
    Check(s.Buffered() <= written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    Send(in);
  } else {
    Receive(in);
  }
  return 0;
}
