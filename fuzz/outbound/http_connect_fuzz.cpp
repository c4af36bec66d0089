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

#include "adapter/outbound/http/http.h"
#include "adapter/outbound/outbound_testing.h"
#include "scripted_conn.h"

using namespace orvane;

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
  fuzzing::RunHandshake(http, in, piece, 4096, "http connect fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  RunOne(std::span<const uint8_t>(data, size));
  return 0;
}
