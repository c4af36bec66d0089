// A Trojan server's UDP frames are read before anything checks them. The input is what the server
// sends on the stream; the target reads it with ReadFrom (a buffer size from the first byte) or
// WaitReadFrom until the stream fails. Checks: reading ends (no hang, no crash), no read hands
// out more than its buffer or a whole datagram more than the frame limit, and the payload handed
// out never exceeds what the peer sent.
//
// Input: a mode byte (bit 0: WaitReadFrom; bits 1-7: ReadFrom buffer size step), then the bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/trojan/trojan.h"

using namespace orvane;
using net::Task;

namespace {

}  // namespace

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wait = data[0] & 1;
  const size_t buf_size = 200 + size_t(data[0] >> 1) * 70;  // some below the longest address
  std::vector<uint8_t> wire(data + 1, data + size);
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 1);
  bool ended = false;
  size_t total = 0;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    if (!wire.empty()) (void)co_await a->Write(wire);
    a->Close();
  });
  auto pc = std::make_shared<transport::trojan::PacketConn>(b);
  runtime::Spawn(io.get_executor(), [&, pc]() -> Task<void> {
    std::vector<uint8_t> buf(buf_size);
    for (int i = 0; i < 100000; ++i) {
      if (wait) {
        auto d = co_await pc->WaitReadFrom();
        if (!d) break;
        if (d->data.Len() > transport::trojan::kMaxPayload || !d->addr) std::abort();
        total += d->data.Len();
      } else {
        auto r = co_await pc->ReadFrom(buf);
        if (!r) break;
        if (r->n > buf.size() || !r->addr) std::abort();
        total += r->n;
      }
    }
    ended = true;
  });
  io.run();
  if (!ended || total > wire.size()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
