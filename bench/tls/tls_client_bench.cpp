// The engine's own TLS client: full handshakes per hello shape and record throughput, each next to
// the OpenSSL client (the engine's library-backed TLS stream) against the same in-process OpenSSL
// server over an in-memory pipe, so both sides of every figure pay the same server cost. The key
// shares are measured alone too, which shows what the ML-KEM half of the hybrid group costs.
// `openssl speed -evp aes-128-gcm` / `chacha20-poly1305` are the AEAD references (bench/README.md).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/crypto/mlkem/mlkem.h"
#include "common/net/pipe.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/fingerprint.h"
#include "component/tls/tls.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace tc = orvane::component::tls::client;
namespace tls = orvane::component::tls;

std::shared_ptr<tls::ServerConfig> Server(const char* key_type) {
  auto pair = component::ca::NewRandomTLSKeyPair(key_type);
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  auto scfg = std::make_shared<tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  scfg->next_protos = {"h2", "http/1.1"};
  return scfg;
}

std::shared_ptr<component::ca::ClientConfig> ClientTLS(int max_version = 0) {
  auto c = std::make_shared<component::ca::ClientConfig>();
  c->server_name = "bench.test";
  c->insecure_skip_verify = true;
  c->max_version = max_version;
  return c;
}

// One handshake over a fresh pipe: the own client when cfg is set, else the OpenSSL client.
bool Handshake(asio::io_context& ioc, const std::shared_ptr<tls::ServerConfig>& scfg,
               const std::shared_ptr<tc::Config>& own,
               const std::shared_ptr<component::ca::ClientConfig>& reference) {
  auto [a, b] = net::Pipe(ioc.get_executor(), orvane::clock::System());
  bool ok = false;
  asio::co_spawn(ioc, [b = b, scfg]() -> asio::awaitable<void> {
    auto s = tls::Conn::Server(b, scfg);
    (void)co_await s->Handshake();
  }, asio::detached);
  asio::co_spawn(ioc, [&, a = a, b = b]() -> asio::awaitable<void> {
    if (own) {
      ok = static_cast<bool>(co_await tc::Conn::New(a, own)->Handshake());
    } else {
      ok = static_cast<bool>(co_await tls::Conn::Client(a, reference)->Handshake());
    }
    (void)a->Close();
    (void)b->Close();
  }, asio::detached);
  ioc.run();
  ioc.restart();
  return ok;
}

std::shared_ptr<tc::Config> Own(const std::string& word, bool drop_hybrid, int max_version = 0) {
  static tc::Fingerprints fp([] { return uint64_t{5}; });
  auto cfg = std::make_shared<tc::Config>();
  cfg->tls = ClientTLS(max_version);
  if (word != "own") cfg->shape = tc::ShapeOf(*fp.GetFingerprint(word));
  if (drop_hybrid) cfg->edit_hello = tc::EditRemoveX25519MLKEM768;
  return cfg;
}

void BM_Handshake(benchmark::State& state, std::string word, bool drop_hybrid, int max_version,
                  const char* key) {
  auto scfg = Server(key);
  auto cfg = word == "openssl" ? nullptr : Own(word, drop_hybrid, max_version);
  auto ref = ClientTLS(max_version);
  asio::io_context ioc;
  for (auto _ : state)
    if (!Handshake(ioc, scfg, cfg, ref)) state.SkipWithError("handshake failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Handshake, openssl_client_tls13, "openssl", false, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, own_tls13, "own", false, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, chrome_with_mlkem_share, "chrome", false, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, chrome_without_mlkem, "chrome", true, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, firefox_with_mlkem_share, "firefox", false, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, safari, "safari", false, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, randomized, "randomized", false, 0, "p256");
BENCHMARK_CAPTURE(BM_Handshake, openssl_client_tls12, "openssl", false, TLS1_2_VERSION, "p256");
BENCHMARK_CAPTURE(BM_Handshake, own_tls12, "own", false, TLS1_2_VERSION, "p256");

// Key shares alone: what a hello's shares cost to make, and the hybrid's decapsulation.
void BM_KeyShare(benchmark::State& state, uint16_t group) {
  for (auto _ : state) benchmark::DoNotOptimize(tc::GenerateKeyShare(group));
}
BENCHMARK_CAPTURE(BM_KeyShare, x25519, tc::kGroupX25519);
BENCHMARK_CAPTURE(BM_KeyShare, p256, tc::kGroupP256);
BENCHMARK_CAPTURE(BM_KeyShare, x25519mlkem768, tc::kGroupX25519MLKEM768);

void BM_HybridSharedSecret(benchmark::State& state) {
  auto k = tc::GenerateKeyShare(tc::kGroupX25519MLKEM768);
  auto enc = crypto::mlkem::Encapsulate(std::span(k->public_share).first(crypto::mlkem::kEncapsulationKeySize));
  auto server = tc::GenerateKeyShare(tc::kGroupX25519);
  tc::Bytes share = enc->ciphertext;
  share.insert(share.end(), server->public_share.begin(), server->public_share.end());
  for (auto _ : state) benchmark::DoNotOptimize(tc::SharedSecret(*k, share));
}
BENCHMARK(BM_HybridSharedSecret);

// Record throughput: the client writes 16 KiB records that the OpenSSL server reads.
void BM_Records(benchmark::State& state, bool own, uint16_t suite) {
  constexpr size_t kChunk = 16384, kPerIteration = 8u << 20;
  auto scfg = Server("p256");
  asio::io_context ioc;
  auto [a, b] = net::Pipe(ioc.get_executor(), orvane::clock::System(), 256 * 1024);
  std::shared_ptr<net::Conn> client;
  auto ref = ClientTLS();
  if (own) {
    auto cfg = Own("own", false);
    cfg->cipher_suites = {suite};
    client = tc::Conn::New(a, cfg);
  } else {
    // The library's client with its default offer (the server then picks AES-256-GCM).
    client = tls::Conn::Client(a, ref);
  }
  auto server = tls::Conn::Server(b, scfg);
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  bool failed = false;
  if (!own) state.SetLabel("suite chosen by the server");
  for (auto _ : state) {
    asio::co_spawn(ioc, [&, server]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(kChunk + 64);
      size_t got = 0;
      while (got < kPerIteration) {
        auto n = co_await server->Read(buf);
        if (!n) co_return;
        got += *n;
      }
    }, asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      for (size_t sent = 0; sent < kPerIteration; sent += kChunk)
        if (!co_await client->Write(chunk)) {
          failed = true;
          co_return;
        }
    }, asio::detached);
    ioc.run();
    ioc.restart();
    if (failed) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration);
}
BENCHMARK_CAPTURE(BM_Records, own_aes128gcm, true, tc::kAes128GcmSha256);
BENCHMARK_CAPTURE(BM_Records, own_chacha20, true, tc::kChaCha20Poly1305Sha256);
BENCHMARK_CAPTURE(BM_Records, own_aes256gcm, true, tc::kAes256GcmSha384);
BENCHMARK_CAPTURE(BM_Records, openssl_client_default_suite, false, 0);

}  // namespace

BENCHMARK_MAIN();
