// The first bytes a Shadowsocks client sends (salt, sealed chunks, target address) are read before
// anything is known about the client. The input is the client's plaintext; with bit 0 of the mode
// byte it is sealed by a real client of aes-128-gcm, so the server's address parser sees it after
// decryption; without, it goes raw to an aes-128-gcm server (salt and chunk parsing) or, with bit
// 1, to a "none" server (the address parser directly). Checks: the connection ends (no hang, no
// crash) and at most one stream reaches the tunnel.
#include <cstdint>
#include <vector>

#include "common/net/pipe.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/shadowsocks/server.h"

using namespace orvane;
using net::Task;

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool seal = data[0] & 1;
  const bool none = !seal && (data[0] & 2);
  std::vector<uint8_t> wire(data + 1, data + size);
  fuzzing::FuzzIo io;
  auto cipher = none ? transport::shadowsocks::core::CipherPtr(
                           std::make_shared<transport::shadowsocks::core::DummyCipher>())
                     : *transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "fuzz");
  auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
  auto h = *listener::bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kShadowsocks});
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    net::ConnPtr w = seal ? cipher->StreamConn(a) : a;
    if (!wire.empty()) (void)co_await w->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await listener::shadowsocks::HandleConn(b, cipher, "", h, {}, clock::System(),
                                               std::chrono::seconds(5));
    ended = true;
  });
  io.run();
  if (!ended || tunnel->Count() > 1) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
