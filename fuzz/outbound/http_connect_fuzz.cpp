// The HTTP CONNECT outbound reading a hostile proxy's answer: the status line, the header lines
// and the 64 KiB bound on the head, then the tunnel bytes that came with it. Whatever arrives: the
// handshake ends (no hang, no fault), and on success the tunnel hands out exactly the bytes that
// followed the head, never more than the proxy sent.
//
// Input: a piece-size byte (how much one read of the proxy's connection returns at most), then
// the proxy's bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../fuzz_io.h"
#include "adapter/outbound/http/http.h"
#include "adapter/outbound/outbound_testing.h"
#include "scripted_conn.h"

using namespace orvane;
using net::Task;

namespace {

void RunOne(std::span<const uint8_t> in) {
  static const auto env = adapter::outbound::testing::TestEnvironment();
  adapter::outbound::HttpOption o;
  o.name = "h";
  o.server = "127.0.0.1";
  o.port = 8080;
  o.username = "u";
  o.password = "p";
  static const auto http = *adapter::outbound::NewHttp(o, env);
  const size_t piece = 1 + in[0] * 61;
  in = in.subspan(1);
  fuzzing::FuzzIo io;
  auto conn = std::make_shared<fuzzing::ScriptedConn>(io.get_executor(), in, piece);
  bool done = false;
  runtime::Spawn(io.get_executor(), [&]() -> Task<void> {
    constant::Metadata m;
    m.host = "example.test";
    m.dst_port = 443;
    auto c = co_await http->StreamConnContext(context::Background(), conn, m);
    if (c) {
      uint64_t got = 0;
      std::vector<uint8_t> b(4096);
      for (;;) {
        auto r = co_await (*c)->Read(b);
        if (!r) break;
        if (*r == 0 || *r > b.size()) std::abort();
        got += *r;
      }
      if (got > conn->Size()) std::abort();
      (void)(*c)->Close();
    }
    done = true;
  }, "http connect fuzz");
  io.run();
  if (!done) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  RunOne(std::span<const uint8_t>(data, size));
  return 0;
}
