// The multiplexer's server side against a hostile client: the input is the client's carrier
// bytes (header, then frames of the protocol it names, with stream requests and rate exchanges
// inside). Whatever arrives: the carrier ends once those bytes are used up (nothing hangs), no
// task faults, and the streams handed on never yield more bytes than the client sent.
#include "session_fuzz.h"
#include "transport/mux/server.h"

namespace {

using namespace orvane;
using net::Task;

// (The work is out of the extern "C" entry: g++ gives lambdas in it clashing symbol names.)
void RunOne(std::span<const uint8_t> script) {
  const uint64_t faults = runtime::FaultCount();
  boost::asio::io_context io;
  auto ex = io.get_executor();
  uint64_t got = 0;
  transport::mux::ServiceOptions o;
  o.clock = orvane::clock::System();
  o.brutal = {.enabled = (script.size() & 1) != 0, .send_bps = 1000, .receive_bps = 1000};
  o.stream = [&got](net::ConnPtr c, netip::SocksAddr) -> Task<void> {
    std::vector<uint8_t> b(61);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      got += *r;
    }
    (void)c->Close();
  };
  o.packet = [&got](net::PacketConnPtr pc, netip::SocksAddr) -> Task<void> {
    std::vector<uint8_t> b(2048);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) break;
      got += r->n;
    }
    (void)pc->Close();
  };
  auto conn = std::make_shared<muxfuzz::ScriptedConn>(ex, script);
  runtime::Spawn(ex, [conn, &o]() -> Task<void> { (void)co_await transport::mux::ServeCarrier(conn, o); });
  io.run();
  if (runtime::FaultCount() != faults) std::abort();
  if (got > script.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunOne(std::span<const uint8_t>(data, size));
  return 0;
}
