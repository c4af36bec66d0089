// The mekya server reads requests from anyone who reaches its port: HTTP/1.1 heads and bodies, or
// HTTP/2 frames after the preface, then the session identifier and the bundles of the body, whose
// datagrams go to the mKCP listener. The input is what a client sends on one connection; the
// server answers, refuses or closes, and never crashes. The first byte picks the response limits.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/mekya/server.h"

using namespace orvane;
namespace asio = boost::asio;
namespace mekya = transport::mekya;

namespace {

net::Task<void> Client(net::ConnPtr c, std::string input) {
  (void)co_await c->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
  }
}

net::Task<void> Drain(mekya::ServerPtr s) {
  for (;;) {
    auto c = co_await s->Accept();
    if (!c) co_return;
    (void)(*c)->Close();
  }
}

int Run(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  ++data;
  --size;
  mekya::Config cfg;
  cfg.MaxWriteDurationMs = (pick & 1) ? 0 : 1000;
  cfg.MaxWriteSize = (pick & 2) ? 100 : 0;
  cfg.MaxSimultaneousWriteConnection = (pick >> 2) & 3;
  cfg.PacketWritingBuffer = (pick >> 4) & 7;
  cfg.KCP.Seed = (pick & 0x80) ? "fuzz" : "";
  auto clock = std::make_shared<clock::ManualClock>();
  asio::io_context io;
  auto [client, server] = net::Pipe(io.get_executor(), clock, 1 << 20);
  auto s = mekya::Server::New(context::Background(), io.get_executor(), server->LocalAddr(), cfg,
                              clock);
  if (!s) std::abort();
  runtime::Spawn(io.get_executor(), (*s)->ServeConn(server), "fuzz serve");
  runtime::Spawn(io.get_executor(), Drain(*s), "fuzz accept");
  std::string input(reinterpret_cast<const char*>(data), size);
  runtime::Spawn(io.get_executor(), Client(client, std::move(input)), "fuzz client");
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  // Responses that wait for datagrams end with their duration.
  clock->Advance(std::chrono::seconds(5));
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  (void)client->Close();
  (void)(*s)->Close();
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
