// What a ShadowsocksR server answers first is read by the obfs plugins before anything else: the
// HTTP response head, the random head, and the TLS imitation's server flight and records. The
// input is the server's bytes, cut into parts; for the TLS imitation it can follow a flight that
// passes both authenticators, so that the record layer behind it is reached. Checks: reading ends
// without a crash or a hang, and hands out no more bytes than came.
//
// Input: a plugin byte, a mode byte (bit 0: valid TLS flight first), a step-size byte, then the
// server's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/tools/tools.h"

using namespace orvane;
using net::Task;
namespace obfs = transport::ssr::obfs;
namespace tools = transport::ssr::tools;

namespace {

void Run(const uint8_t* data, size_t size) {
  static constexpr const char* kNames[] = {"http_simple", "http_post", "random_head",
                                           "tls1.2_ticket_auth"};
  const std::string name = kNames[data[0] % 4];
  const bool flight = data[1] & 1;
  const size_t step = size_t(data[2]) + 1;
  std::vector<uint8_t> input(data + 3, data + size);
  std::vector<uint8_t> key(16, 7);
  auto p = obfs::PickObfs(name, {"srv.example", 443, key, 0, "", clock::System()});
  if (!p) std::abort();

  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), 1 << 20);
  auto conn = p->obfs->StreamConn(a);
  size_t handed = 0, sent = 0;
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    // The client's opening, then the server's bytes in parts, then the end.
    std::vector<uint8_t> hello(4096);
    auto h = co_await b->Read(hello);
    if (!h) co_return;
    std::vector<uint8_t> out;
    if (flight && name == "tls1.2_ticket_auth" && *h >= 76) {
      std::span<const uint8_t> id(hello.data() + 44, 32);
      std::vector<uint8_t> f = {0x16, 0x03, 0x03, 0x00, 0x5B};
      f.resize(86);
      tools::RandBytes(std::span<uint8_t>(f).subspan(11, 22));
      auto mac = obfs::detail::TicketHmac(key, id, std::span<const uint8_t>(f).subspan(11, 22));
      std::copy(mac.begin(), mac.end(), f.begin() + 33);
      auto end = obfs::detail::TicketHmac(key, id, f);
      f.insert(f.end(), end.begin(), end.end());
      out = f;
    }
    out.insert(out.end(), input.begin(), input.end());
    sent = input.size();
    for (size_t at = 0; at < out.size(); at += step) {
      if (!co_await b->Write(std::span<const uint8_t>(out).subspan(at, std::min(step, out.size() - at)))) {
        co_return;
      }
    }
    (void)b->Close();
  });
  runtime::Spawn(io.get_executor(), [&, conn]() -> Task<void> {
    if (!co_await conn->Write(std::vector<uint8_t>(7, 1))) co_return;
    std::vector<uint8_t> buf(1000);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
      handed += *r;
    }
    (void)conn->Close();
  });
  io.run();
  if (handed > sent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 3) Run(data, size);
  return 0;
}
