// The Vision frames a peer sends are read before the inner traffic is known: the UUID, command,
// content and padding lengths of each frame, then plain data after command 1, or the carrier's
// held bytes and the raw connection after command 2. The input is the peer's framed bytes, the
// bytes the carrier still held and the raw bytes. Checks: reading ends (no hang, no crash), every
// read hands out between 1 and the buffer's size, and what comes out never exceeds what went in.
//
// Input: a read-size byte, two length bytes of the framed part (big-endian), a length byte of
// the held part, then the framed part, the held part and the raw part.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "transport/vless/vision/vision.h"

using namespace orvane;
using net::Task;
namespace vision = transport::vless::vision;

namespace {

class Carrier final : public net::ForwardingConn, public vision::Carrier {
 public:
  Carrier(net::ConnPtr c, net::ConnPtr raw, std::vector<uint8_t> held)
      : ForwardingConn(std::move(c)), raw_(std::move(raw)), held_(std::move(held)) {}
  net::ConnPtr RawConn() const override { return raw_; }
  std::vector<uint8_t> TakeDecrypted() override { return {}; }
  std::vector<uint8_t> TakeUnprocessed() override { return std::exchange(held_, {}); }

 private:
  net::ConnPtr raw_;
  std::vector<uint8_t> held_;
};

int Run(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t read_size = 1 + size_t(data[0]) * 37;
  size_t framed = size_t(data[1]) << 8 | data[2];
  size_t held = data[3];
  const uint8_t* p = data + 4;
  size_t left = size - 4;
  framed = std::min(framed, left);
  held = std::min(held, left - framed);
  std::vector<uint8_t> f(p, p + framed), h(p + framed, p + framed + held),
      r(p + framed + held, p + left);
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), f.size() + (1 << 16));
  auto [ra, rb] = net::Pipe(io.get_executor(), orvane::clock::System(), r.size() + (1 << 16));
  bool ended = false;
  size_t total = 0;
  runtime::Spawn(io.get_executor(), [&, b = b, rb = rb]() -> Task<void> {
    if (!f.empty()) (void)co_await b->Write(f);
    if (!r.empty()) (void)co_await rb->Write(r);
    (void)b->Close();
    (void)rb->Close();
  });
  runtime::Spawn(io.get_executor(), [&, a = a, ra = ra]() -> Task<void> {
    // The all-zero user: inputs that start with 16 zero bytes pass the UUID check.
    auto carrier = std::make_shared<Carrier>(a, ra, h);
    auto v = vision::Conn::New(carrier, carrier, vision::Uuid{});
    if (!v) std::abort();
    std::vector<uint8_t> buf(read_size);
    for (;;) {
      auto n = co_await (*v)->Read(buf);
      if (!n) break;
      if (*n == 0 || *n > buf.size()) std::abort();
      total += *n;
    }
    ended = true;
  });
  io.run();
  if (!ended || total > f.size() + h.size() + r.size()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
