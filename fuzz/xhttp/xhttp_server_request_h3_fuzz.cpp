// The XHTTP server over HTTP/3: what clients send on request streams of one connection (HEADERS
// with any fields, DATA, trailers, streams cut short), turned into requests of every mode. The
// input after the first byte is split at each FF FE FD FC into the bytes of one request stream
// each, opened in order; the server answers, refuses or resets, and never crashes or hangs. The
// first byte picks a few settings, as in the HTTP/1.1 and HTTP/2 target.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"
#include "transport/quic/fake/fake_quic.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/server.h"

using namespace orvane;
namespace asio = boost::asio;
namespace xhttp = transport::xhttp;
namespace http3 = transport::http3;

namespace {

net::Task<void> Request(transport::quic::ConnectionPtr c, std::vector<uint8_t> bytes) {
  auto st = co_await c->OpenStream();
  if (!st) co_return;
  (void)co_await (*st)->Write(bytes);
  (void)co_await (*st)->CloseWrite();
  std::vector<uint8_t> buf(16 * 1024);
  for (int i = 0; i < 1000; ++i) {
    auto n = co_await (*st)->Read(buf);
    if (!n) break;
  }
  (void)(*st)->Close();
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
  transport::quic::FakeQuicOptions o;
  o.alpn = "h3";
  auto [client, server] = transport::quic::NewFakeQuicPair(io.get_executor(), o, clock);
  xhttp::ServerLimits limits;
  limits.max_sessions = 8;
  limits.max_buffered_bytes = 1 << 16;
  auto h = xhttp::NewServerHandler(cfg, CloseIt, nullptr, clock, limits);
  if (!h) std::abort();
  auto srv = http3::Connection::Server(server);
  orvane::runtime::Spawn(io.get_executor(), xhttp::ServeHTTP3(srv, (*h)->AsHandler(), {}),
                         "fuzz serve");
  // The client side speaks HTTP/3 too (its SETTINGS and QPACK streams), so that the server's
  // decoder sees what a real client's encoder would send next to the request streams.
  auto cli = http3::Connection::Client(client);
  static constexpr std::string_view kCut("\xff\xfe\xfd\xfc", 4);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int streams = 0; streams < 16; ++streams) {
    const size_t cut = in.find(kCut);
    std::string_view one = in.substr(0, cut);
    orvane::runtime::Spawn(io.get_executor(),
                           Request(client, std::vector<uint8_t>(one.begin(), one.end())),
                           "fuzz request");
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + kCut.size());
  }
  for (int i = 0; i < 5000 && io.poll() > 0; ++i) {
  }
  // The client goes away; sessions that never got their download expire; what is left settles.
  (void)cli->Close();
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  clock->Advance(std::chrono::hours(1));
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  (void)srv->Close();
  for (int i = 0; i < 2000 && io.poll() > 0; ++i) {
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
