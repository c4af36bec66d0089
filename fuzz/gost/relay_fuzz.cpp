// The gost relay client reading a hostile relay server: the connect response, then (when it
// reports success) the datagrams of a UDP association read into buffers of varying size.
// Whatever arrives: the reads end once the server's bytes are used up, a response is accepted
// only with version 1 and status 0, and no datagram read returns more than its buffer holds or
// more than the server sent.
//
// Input: a read-size byte, then the server's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/gost/relay.h"

using namespace orvane;
using net::Task;

namespace {

Task<void> Serve(net::ConnPtr server, const std::vector<uint8_t>* script) {
  std::span<const uint8_t> rest(*script);
  while (!rest.empty()) {
    auto w = co_await server->Write(rest);
    if (!w) co_return;
    rest = rest.subspan(*w);
  }
  co_await net::wrap::CloseWrite(server);
}

Task<void> Read(net::ConnPtr client, const std::vector<uint8_t>* script, size_t read_size,
                bool* finished) {
  auto ok = co_await transport::gost::ReadRelayConnectResponse(*client);
  if (ok && (script->size() < 4 || (*script)[0] != 1 || (*script)[1] != 0)) std::abort();
  if (ok) {
    transport::gost::RelayPacketConn pc(client, netip::MustParseAddrPort("192.0.2.1:53"));
    std::vector<uint8_t> buf(read_size);
    size_t total = 0;
    for (;;) {
      auto r = co_await pc.ReadFrom(buf);
      if (!r) break;
      if (r->n > buf.size()) std::abort();
      total += r->n + 2;
      if (total > script->size()) std::abort();
    }
  }
  *finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t read_size = 1 + data[0] % 300;
  std::vector<uint8_t> script(data + 1, data + size);
  const uint64_t faults = runtime::FaultCount();
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto [client, server] = net::Pipe(ex, orvane::clock::System());
  bool finished = false;
  runtime::Spawn(ex, Serve(server, &script));
  runtime::Spawn(ex, Read(client, &script, read_size, &finished));
  io.run();
  if (!finished || runtime::FaultCount() != faults) std::abort();
  return 0;
}
