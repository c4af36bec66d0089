// What a VLESS server sends back is read by the client before anything else: the response header
// (version, addons length, addons) and then stream data; or, on a UDP stream, length-prefixed
// datagrams. The input is the server's bytes. Checks: reading ends (no hang, no crash), every read
// hands out between 1 and the buffer's size, and the data never exceeds the bytes the peer sent.
//
// Input: a mode byte (bit 0: read as datagrams), a read-size byte, then the server's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "transport/vless/vless.h"

using namespace orvane;
using net::Task;
namespace vl = transport::vless;

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool datagrams = data[0] & 1;
  const size_t read_size = 1 + size_t(data[1]) * 37;
  std::vector<uint8_t> wire(data + 2, data + size);
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + (1 << 16));
  bool ended = false;
  size_t total = 0;
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    if (!wire.empty()) (void)co_await b->Write(wire);
    (void)b->Close();
  });
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    vl::DstAddr dst{.udp = datagrams, .addr_type = vl::kAtypIPv4, .addr = {127, 0, 0, 1}, .port = 53};
    vl::Client client(vl::Uuid{}, nullptr);
    auto conn = client.StreamConn(a, dst);
    if (!conn) std::abort();
    std::vector<uint8_t> buf(read_size);
    if (datagrams) {
      vl::PacketConn pc(*conn, nullptr);
      for (;;) {
        auto r = co_await pc.ReadFrom(buf);
        if (!r) break;
        if (r->n > buf.size()) std::abort();
        total += r->n;
      }
    } else {
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        if (*n == 0 || *n > buf.size()) std::abort();
        total += *n;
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
