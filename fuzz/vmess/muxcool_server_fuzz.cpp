// The frames of a VMess-family multiplexed session come from the client before anything is known
// of it: the server's session reader takes the fuzzer's bytes as the whole carrier. Its streams
// echo what they read and its flows answer every datagram. Checks: the session ends (no hang, no
// crash, nothing left running), and the handlers never get more bytes than the carrier held.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/vmess/muxcool.h"

using namespace orvane;
using net::Task;
namespace vmess = transport::vmess;

namespace {

int Run(const uint8_t* data, size_t size) {
  fuzzing::FuzzIo io;
  auto [client, server] = net::Pipe(io.get_executor(), clock::System(), size + (1 << 16));
  auto received = std::make_shared<size_t>(0);
  vmess::MuxServerOptions o;
  o.clock = clock::System();
  o.stream = [received](net::ConnPtr s, netip::SocksAddr) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      *received += *n;
      if (!co_await s->Write(std::span(buf).first(*n))) break;
    }
    (void)s->Close();
  };
  o.packet = [received](net::PacketConnPtr pc, netip::SocksAddr) -> Task<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      *received += r->n;
      if (!r->addr || !co_await pc->WriteTo(std::span(buf).first(r->n), *r->addr)) break;
    }
    (void)pc->Close();
  };
  bool ended = false;
  const std::vector<uint8_t> wire(data, data + size);
  runtime::Spawn(io.get_executor(), [&, server = server]() -> Task<void> {
    (void)co_await vmess::ServeMux(server, o);
    ended = true;
  });
  // The whole carrier at once, then its end: the session reads every byte, then EOF; what it
  // answers after the close fails, as it does when a client goes away.
  runtime::Spawn(io.get_executor(), [&, client = client]() -> Task<void> {
    if (!wire.empty()) (void)co_await client->Write(wire);
    (void)client->Close();
  });
  io.run();
  if (!ended || *received > size) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
