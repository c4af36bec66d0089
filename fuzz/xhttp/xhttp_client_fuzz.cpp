// The XHTTP client reads the server's HTTP responses: HTTP/1.1 status lines, heads and chunked or
// sized bodies, or HTTP/2 frames, on its download stream and on its uploads. The input's first
// byte picks the mode (bits 0-1: stream-one, stream-up, packet-up, auto) and the HTTP version
// (bit 2: h2, else http/1.1); bit 3 makes the server read the request before answering. The rest
// is what every connection the client dials answers with, as bytes on the wire. The client dials
// a connection, writes a little, reads what it can for a moment and closes.
// Checks: everything ends; nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "fuzz/fuzz_io.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/transport.h"

using namespace orvane;
namespace xhttp = transport::xhttp;
using net::Task;

namespace {

Task<void> Answer(net::ConnPtr c, std::shared_ptr<const std::string> wire, bool read_first) {
  std::vector<uint8_t> buf(16384);
  if (read_first) {
    (void)c->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(5));
    (void)co_await c->Read(buf);
    (void)c->SetReadDeadline({});
  }
  (void)co_await c->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
  (void)c->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(20));
  while (co_await c->Read(buf)) {
  }
  (void)c->Close();
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kModes[] = {"stream-one", "stream-up", "packet-up", "auto"};
  const bool h2 = data[0] & 4, read_first = data[0] & 8;
  auto wire = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzing::FuzzIo io;
  auto ex = net::Executor(io.get_executor());
  auto dials = std::make_shared<int>(0);
  xhttp::DialRawFunc dial = [ex, wire, read_first,
                             dials](const context::Context&) -> Task<Result<net::ConnPtr>> {
    if (++*dials > 8) co_return Fail("no more connections");
    auto [a, b] = net::Pipe(ex, clock::System(), 1 << 20);
    runtime::Spawn(ex, Answer(b, wire, read_first), "fuzz server");
    co_return net::ConnPtr(a);
  };
  xhttp::WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                               bool) -> Task<Result<net::ConnPtr>> { co_return c; };
  std::vector<std::string> alpn = {h2 ? "h2" : "http/1.1"};
  xhttp::TransportMaker maker = [dial, wrap, alpn] {
    return xhttp::NewTransport(dial, wrap, alpn, std::chrono::seconds(30), {clock::System()});
  };
  xhttp::Config cfg;
  cfg.Host = "xhttp.test";
  cfg.Path = "/x";
  cfg.Mode = kModes[data[0] & 3];
  cfg.ScMaxEachPostBytes = "64";
  auto client = xhttp::Client::New(cfg, maker, nullptr, false, clock::System());
  if (!client) return 0;
  auto cl = *client;
  runtime::Spawn(ex, [cl]() -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(100));
    auto c = co_await cl->Dial(ctx);
    cancel();
    if (c) {
      (void)(*c)->SetDeadline(clock::System()->Now() + std::chrono::milliseconds(40));
      const std::string hello(100, 'u');
      (void)co_await (*c)->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < 256; ++i) {
        if (!co_await (*c)->Read(buf)) break;
      }
      (void)(*c)->Close();
    }
    (void)cl->Close();
  });
  io.run();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
