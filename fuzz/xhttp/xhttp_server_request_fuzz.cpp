// The XHTTP server reads requests from anyone who reaches its port: HTTP/1.1 heads and chunked
// bodies, HTTP/2 frames after the preface, and then the session, sequence, padding and payload
// placements of every mode. The input is what a client sends on one connection; the server
// answers, refuses or closes, and never crashes. The first byte picks a few settings.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "common/runtime/runtime.h"
#include "common/net/pipe.h"
#include "transport/xhttp/server.h"

using namespace orvane;
namespace asio = boost::asio;
namespace xhttp = transport::xhttp;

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

void CloseIt(net::ConnPtr c) { (void)c->Close(); }

int Run(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t pick = data[0];
  ++data;
  --size;
  xhttp::Config cfg;
  static const char* kPlacements[] = {"path", "query", "cookie", "header"};
  cfg.SessionPlacement = kPlacements[pick & 3];
  cfg.SeqPlacement = kPlacements[(pick >> 2) & 3];
  static const char* kData[] = {"body", "auto", "header", "cookie"};
  cfg.UplinkDataPlacement = kData[(pick >> 4) & 3];
  cfg.UplinkDataKey = "d";
  cfg.XPaddingBytes = "1-1000";
  cfg.XPaddingObfsMode = (pick & 0x40) != 0;
  cfg.XPaddingKey = "p";
  cfg.XPaddingHeader = "X-P";
  cfg.XPaddingPlacement = (pick & 0x80) ? "cookie" : "header";
  cfg.ScMaxEachPostBytes = "4096";
  cfg.ScMaxBufferedPosts = "4";
  auto clock = std::make_shared<clock::ManualClock>();
  asio::io_context io;
  auto [client, server] = net::Pipe(io.get_executor(), clock, 1 << 20);
  xhttp::ServerLimits limits;
  limits.max_sessions = 8;
  limits.max_buffered_bytes = 1 << 16;
  auto h = xhttp::NewServerHandler(
      cfg, CloseIt, nullptr, clock, limits);
  if (!h) std::abort();
  orvane::runtime::Spawn(io.get_executor(), xhttp::ServeConn(server, (*h)->AsHandler(), {}),
                         "fuzz serve");
  std::string input(reinterpret_cast<const char*>(data), size);
  orvane::runtime::Spawn(io.get_executor(), Client(client, std::move(input)), "fuzz client");
  // Let everything that is ready run; then the client goes away, and what is left settles.
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  (void)client->Close();
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  // Sessions that never got their download expire; their waits end.
  clock->Advance(std::chrono::hours(1));
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
