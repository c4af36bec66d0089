// The SOCKS5 outbound's handshake against a hostile server: the method choice, the user/password
// exchange and the reply with its bound address (every address type). Whatever arrives: the
// handshake ends (no hang, no fault), and on success the tunnel never hands out more than the
// server sent.
//
// Input: an options byte (bit 0: credentials configured; bits 1-7: the read piece size), then the
// server's bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/socks5/socks5.h"
#include "scripted_conn.h"

using namespace orvane;

namespace {

std::shared_ptr<adapter::outbound::Socks5> Make(bool user) {
  static const auto env = adapter::outbound::testing::TestEnvironment();
  adapter::outbound::Socks5Option o;
  o.name = "s";
  o.server = "127.0.0.1";
  o.port = 1080;
  if (user) {
    o.username = "user";
    o.password = "pass";
  }
  return *adapter::outbound::NewSocks5(o, env);
}

void RunOne(std::span<const uint8_t> in) {
  static const auto plain = Make(false), with_user = Make(true);
  const auto& s = in[0] & 1 ? with_user : plain;
  const size_t piece = 1 + (in[0] >> 1);
  in = in.subspan(1);
  fuzzing::RunHandshake(s, in, piece, 512, "socks5 client fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  RunOne(std::span<const uint8_t>(data, size));
  return 0;
}
