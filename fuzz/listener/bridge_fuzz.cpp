// The bridge between the protocol servers and the tunnel, fed what an authenticated client of any
// server inbound may send once it names one of the reserved destinations: the stream
// multiplexer's carrier (smux, yamux or h2mux after the protocol header, padded or not, with
// Brutal's request), the VMess multiplexer, or UDP over TCP in either version; or an ordinary
// destination. The client writes the input and then reads what comes back until the bridge is
// done; the tunnel behind answers every stream once with what it read and every datagram with
// its own bytes. Whatever arrives: no fault, no hang (the handler returns once the client is
// gone), and the tunnel never sees more streams or datagrams than the input could frame.
//
// Input: a mode byte (bits 0-2: the destination; bit 3: padding required; bit 4: Brutal on), then
// the client's bytes, after which the client waits a while and closes.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "listener/bridge/bridge.h"
#include "listener/listener_testing.h"
#include "log/log.h"

using namespace orvane;
using net::Task;
namespace bridge = orvane::listener::bridge;

namespace {

// Answers each stream once with what it read first, and each datagram with its own payload.
class EchoTunnel final : public listener::testing::RecordingTunnel {
 public:
  explicit EchoTunnel(net::Executor ex) : ex_(std::move(ex)) {}

 protected:
  Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    uint8_t b[512];
    auto n = co_await conn->Read(b);
    if (n && *n) (void)co_await conn->Write(std::span<const uint8_t>(b, *n));
    (void)conn->Close();
  }
  void ServePacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    runtime::Spawn(
        ex_,
        [p, addr = m->UDPAddr()]() -> Task<void> {
          std::vector<uint8_t> copy(p->Data().begin(), p->Data().end());
          (void)co_await p->WriteBack(copy, addr);
          p->Drop();
        },
        "fuzz bridge reply");
  }

 private:
  net::Executor ex_;
};

netip::SocksAddr Destination(uint8_t mode) {
  switch (mode & 7) {
    case 1:
      return netip::SocksAddr::Parse(std::string(bridge::kVmessMuxMarker) + ":0");
    case 2:
      return netip::SocksAddr::Parse(std::string(bridge::kUoTV1Marker) + ":0");
    case 3:
      return netip::SocksAddr::Parse(std::string(bridge::kUoTV2Marker) + ":0");
    case 4:
      return netip::SocksAddr::Parse("plain.test:80");
    default:
      return netip::SocksAddr::Parse(std::string(bridge::kMuxMarker) + ":0");
  }
}

// (The coroutines live in a function of the namespace: g++ 12 gives coroutine lambdas inside an
// extern "C" function colliding symbol names.)
int Run(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::SetLevel(log::LogLevel::kSilent);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> script(data + 1, size - 1);
  fuzzing::FuzzIo io;
  auto ex = io.get_executor();
  auto tunnel = std::make_shared<EchoTunnel>(ex);
  bridge::ListenerConfig cfg;
  cfg.tunnel = tunnel;
  cfg.type = constant::Type::kShadowsocks;
  cfg.clock = clock::System();
  cfg.mux_option.padding = (mode & 8) != 0;
  cfg.mux_option.brutal = {.enabled = (mode & 16) != 0, .up = "10 Mbps", .down = "20 Mbps"};
  auto h = bridge::ListenerHandler::New(cfg);
  if (!h) std::abort();
  auto [client, server] = net::Pipe(ex, clock::System(), script.size() + (1 << 16));
  const auto dest = Destination(mode);
  bool handled = false;
  runtime::Spawn(
      ex,
      [&, server = server]() -> Task<void> {
        bridge::ConnContext ctx;
        bridge::ConnMetadata m{.protocol = "fuzz",
                               .source = std::make_shared<netip::SockAddr>(
                                   "tcp", netip::MustParseAddrPort("10.0.0.7:5000")),
                               .destination = dest};
        (void)co_await (*h)->NewConnection(ctx, server, m);
        handled = true;
      },
      "fuzz bridge");
  runtime::Spawn(
      ex,
      [&, client = client]() -> Task<void> {
        // The client's bytes in runs of odd sizes, each after a turn, so that frames arrive split.
        for (size_t at = 0; at < script.size();) {
          const size_t n = std::min(script.size() - at, size_t{1} + (at * 7919) % 211);
          if (!co_await client->Write(script.subspan(at, n))) break;
          at += n;
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
        }
        for (int i = 0; i < 64; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
        (void)client->Close();
      },
      "fuzz bridge client");
  runtime::Spawn(
      ex,
      [&, client = client]() -> Task<void> {
        uint8_t b[4096];
        for (;;) {
          auto n = co_await client->Read(b);
          if (!n) break;
        }
        (void)client->Close();
      },
      "fuzz bridge reader");
  io.run();
  if (!handled) {
    std::fprintf(stderr, "the bridge never returned\n");
    std::abort();
  }
  // Every stream and datagram the tunnel saw came out of the client's bytes: each takes at
  // least a byte of framing.
  if (tunnel->Count() > script.size() + 1) {
    std::fprintf(stderr, "%zu connections from %zu bytes\n", tunnel->Count(), script.size());
    std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
