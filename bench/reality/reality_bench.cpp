// REALITY over TCP next to plain TLS over the same path, in one run: a loopback TCP connection
// with our REALITY client (the engine's own TLS client with a Chrome hello, its session id sealed
// for the server's key) on one end and our REALITY server (the record-layer TLS 1.3 server with
// the hello's authentication and the per-client certificate) on the other. References in the same
// run: plain TLS 1.3 from the engine's TLS client to the engine's OpenSSL-backed TLS server, and
// to our own record-layer server without REALITY.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "bench/common/tls_pair.h"
#include "common/base64/base64.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/reality.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/tls.h"
#include "listener/reality/builder.h"

namespace {

using namespace orvane;
namespace lr = orvane::listener::reality;
namespace tls = orvane::component::tls;
namespace tc = orvane::component::tls::client;
using benchpair::Path;

constexpr size_t kPerIteration = 32 << 20;

struct RealityKeys {
  lr::BuilderPtr server;
  tc::RealityConfig client;
};

const RealityKeys& Keys() {
  static const RealityKeys keys = [] {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t priv[32];
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &len);
    RealityKeys out;
    len = 32;
    EVP_PKEY_get_raw_public_key(k, out.client.PublicKey.data(), &len);
    EVP_PKEY_free(k);
    out.client.ShortID = {0x0b, 0xe4};
    auto dial = [](const context::Context&, const std::string&, const std::string&)
        -> net::Task<Result<net::ConnPtr>> { co_return Fail("no site in the bench"); };
    listener::config::RealitySettings s{
        .dest = "bench.test:443",
        .private_key = base64::Encode(base64::kRawURLEncoding, std::string_view(reinterpret_cast<char*>(priv), 32)),
        .short_id = {"", "0be4"},
        .server_names = {"bench.test"},
        .max_time_difference = 60'000'000};
    auto b = lr::BuildWithDial(s, dial, clock::System());
    if (!b) std::abort();
    out.server = *b;
    return out;
  }();
  return keys;
}

enum class Kind { kReality, kPlainOpenSSL, kPlainOwnServer };

// Sets up one path; false when it failed. Both ends' handshakes run side by side on the path's
// context.
bool Setup(Path& p, Kind kind) {
  auto [c, s] = benchpair::TcpPair(p);
  if (!c || !s) return false;
  net::ConnPtr writer, reader;
  if (kind == Kind::kReality) {
    const auto& keys = Keys();
    runtime::Spawn(p.io.get_executor(),
        [&, s = s]() -> net::Task<void> {
          auto d = co_await lr::Server(context::Background(), s, *keys.server);
          if (d) reader = *d;
        }, "reality bench");
    runtime::Spawn(p.io.get_executor(),
        [&, c = c]() -> net::Task<void> {
          tc::Fingerprints fp([] { return uint64_t{3}; });
          auto id = *fp.GetFingerprint("chrome");
          tc::RealityDeps deps{.clock = clock::System(),
                               .roots = std::make_shared<component::ca::CertPool>(),
                               .random = [] { return uint64_t{3}; },
                               .spawn = tc::RealitySpawn(p.io.get_executor()),
                               .sleep = tc::RealitySleep(clock::System())};
          auto d = co_await tc::GetRealityConn(context::Background(), c, "bench.test", keys.client, id, deps);
          if (d) writer = *d;
        }, "reality bench");
  } else {
    benchpair::PlainTLS(p, c, s, kind == Kind::kPlainOwnServer);
    return p.writer && p.reader;
  }
  benchpair::RunAll(p);
  p.writer = writer;
  p.reader = reader;
  return writer && reader;
}

void Run(benchmark::State& state, Kind kind) {
  benchpair::Measure(state, kPerIteration, [kind](Path& p) { return Setup(p, kind); });
}

void BM_RealityRelay(benchmark::State& state) { Run(state, Kind::kReality); }
void BM_PlainTLSRelay(benchmark::State& state) { Run(state, Kind::kPlainOpenSSL); }
void BM_PlainTLSOwnServerRelay(benchmark::State& state) { Run(state, Kind::kPlainOwnServer); }

BENCHMARK(BM_RealityRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTLSOwnServerRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
