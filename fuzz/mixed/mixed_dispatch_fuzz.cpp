// The mixed port tells its clients apart by their first byte (SOCKS4, SOCKS5, else the HTTP
// proxy) and hands the connection to that protocol's server. The input's first byte is the
// harness's: bit 0 turns on user authentication (user "u", password "p"); the rest is what a
// client sends before it closes its side, in the listener's own dispatch. The tunnel records the
// connection and closes it.
// Checks: the connection ends; a SOCKS client gets at most one connection to the tunnel (an
// HTTP client may send several requests).
#include <cstdint>
#include <cstdlib>

#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "component/auth/auth.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"

using namespace orvane;
using net::Task;

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool with_auth = data[0] & 1;
  std::vector<uint8_t> in(data + 1, data + size);
  fuzzing::FuzzIo io;
  auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
  auto store = listener::auth::NewStore();
  if (with_auth) {
    store->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p"}}));
  }
  auto assoc = std::make_shared<listener::socks::Associations>();
  auto [a, b] = net::Pipe(io.get_executor(), clock::System(), in.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [a = a, &in]() -> Task<void> {
    if (!in.empty()) (void)co_await a->Write(in);
    co_await net::wrap::CloseWrite(a);
    std::vector<uint8_t> sink(4096);
    (void)a->SetReadDeadline(clock::System()->Now() + std::chrono::seconds(2));
    while (co_await a->Read(sink)) {
    }
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await listener::mixed::HandleConn(b, tunnel, store, {}, assoc, clock::System(), nullptr);
    (void)b->Close();
    ended = true;
  });
  io.run();
  const bool socks = !in.empty() && (in[0] == 4 || in[0] == 5);
  if (!ended || (socks && tunnel->Count() > 1)) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
