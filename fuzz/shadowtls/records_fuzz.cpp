// The ShadowTLS record readers on hostile bytes from the peer: the version 3 data connection
// (with and without the handshake-record ignore phase), the version 2 record layer, the client's
// reader of marked handshake records, and the server's ClientHello and ServerHello parsers.
// Whatever arrives: every read returns at most its buffer, the readers never return more payload
// than the peer sent, and the parsers read inside the record.
//
// Input: a selector byte, a read-size byte, then the peer's bytes.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/shadowtls/client.h"
#include "transport/shadowtls/server.h"

using namespace orvane;
using net::Task;
namespace st = transport::shadowtls;

namespace {

Task<void> Serve(net::ConnPtr peer, const std::vector<uint8_t>* script) {
  std::span<const uint8_t> rest(*script);
  while (!rest.empty()) {
    auto w = co_await peer->Write(rest);
    if (!w) co_return;
    rest = rest.subspan(*w);
  }
  co_await net::wrap::CloseWrite(peer);
}

st::Hmac Chain(uint8_t marker) {
  st::Hmac h("pw");
  std::array<uint8_t, 32> random{};
  st::HmacReset(h, random, marker);
  return h;
}

Task<void> Read(net::ConnPtr raw, int kind, size_t read_size, size_t sent, bool* finished) {
  net::ConnPtr c;
  switch (kind) {
    case 0:
      c = std::make_shared<st::VerifiedConn>(raw, Chain(0x53), Chain(0x43), std::nullopt);
      break;
    case 1: {
      st::Hmac ignore("pw");
      ignore.Write(std::array<uint8_t, 32>{});
      c = std::make_shared<st::VerifiedConn>(raw, Chain(0x43), Chain(0x53), ignore);
      break;
    }
    case 2:
      c = std::make_shared<st::ShadowConn>(raw);
      break;
    default:
      c = std::make_shared<st::StreamWrapper>(raw, "pw");
      break;
  }
  std::vector<uint8_t> buf(read_size);
  size_t total = 0;
  for (int zero = 0; zero < 100000;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (*r > buf.size()) std::abort();
    if (*r == 0) ++zero;
    total += *r;
    if (total > sent) std::abort();
  }
  *finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int kind = data[0] % 5;
  const size_t read_size = 1 + data[1] % 255 * 97;
  std::vector<uint8_t> script(data + 2, data + size);
  if (kind == 4) {
    // The parsers of the server and the client.
    auto name = st::ExtractServerName(script);
    if (name && name->size() > script.size()) std::abort();
    std::vector<st::User> users = {{"a", "pw"}, {"b", "other"}};
    (void)st::VerifyClientHello(script, users);
    (void)st::IsServerHelloSupportTLS13(script);
    auto r = st::ExtractServerRandom(script);
    if (r && script.size() <= 42) std::abort();
    return 0;
  }
  const uint64_t faults = runtime::FaultCount();
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto [reader, peer] = net::Pipe(ex, clock::System());
  bool finished = false;
  runtime::Spawn(ex, Serve(peer, &script));
  runtime::Spawn(ex, Read(reader, kind, read_size, script.size(), &finished));
  io.run();
  if (!finished || runtime::FaultCount() != faults) std::abort();
  return 0;
}
