// Shadowsocks data paths: AEAD seal/open per method (raw AEAD and full chunk framing), stream
// ciphers, and a loopback relay of our wrappers next to ss-local -> ss-server.
//
// References measured separately in the same session: `openssl speed -evp <cipher> -bytes 16384`
// for each primitive (see bench/README.md); the relay runs ss-local and ss-server from
// shadowsocks-libev when they are installed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loopback_relay.h"
#include "bench/common/ss_relay.h"
#include "common/context/context.h"
#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/tcp.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/aegis.h"
#include "transport/shadowsocks/shadowaead/ascon.h"
#include "transport/shadowsocks/shadowaead/rabbit.h"
#include "transport/shadowsocks/shadowaead/codec.h"
#include "transport/shadowsocks/shadowaead/conn.h"

namespace {

namespace asio = boost::asio;
namespace aead = orvane::crypto::aead;
namespace cc = orvane::crypto::cipher;
namespace ss = orvane::transport::shadowsocks;
using orvane::Result;
using Bytes = std::vector<uint8_t>;

// Measures ciphers in memory first, then whole relays over loopback. The in-memory benchmarks
// build the cipher and its buffers ahead of the timed loop, so key setup stays out of the figures,
// and they count plaintext bytes, not tags or length fields. One function body serves many
// methods, because a maker function or a method name is captured at registration. The relay
// benchmarks start a sink and two hops once, then push a fixed amount through them per iteration,
// either through child processes or through the in-process relay.
constexpr size_t kChunk = 16384;

// Raw AEAD: seal then open one 16 KiB message in place, as `openssl speed -evp` measures.
void BM_AeadSeal(benchmark::State& state, Result<aead::AeadPtr> (*make)(std::span<const uint8_t>),
                 size_t key_len) {
  // The message is sealed in place and the 16-byte tag lands behind it, so the buffer needs 16384
  // + 16 = 16400 bytes.
  Bytes key(key_len, 7), buf(kChunk + 16);
  auto a = make(key);
  // Seal takes the nonce without a length and reads as much as its algorithm needs: 12 bytes for
  // GCM, 24 for XChaCha20-Poly1305, 32 for AEGIS-256. A shorter array would be read past its end.
  uint8_t nonce[32] = {};
  for (auto _ : state) {
    (*a)->Seal(nonce, {buf.data(), kChunk}, buf.data());
    nonce[0]++;
    // Makes the output count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_AeadOpen(benchmark::State& state, Result<aead::AeadPtr> (*make)(std::span<const uint8_t>),
                 size_t key_len) {
  // `sealed` keeps the ciphertext intact, while `buf` is the working copy that gets decrypted.
  Bytes key(key_len, 7), sealed(kChunk + 16), buf(kChunk + 16);
  auto a = make(key);
  uint8_t nonce[32] = {};
  (*a)->Seal(nonce, {sealed.data(), kChunk}, sealed.data());
  for (auto _ : state) {
    // Open overwrites `buf` with plaintext, so the ciphertext has to be restored each time or the
    // next tag check would fail. The copy of 16400 bytes sits inside the timed loop and is part of
    // the reported open cost.
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    // The nonce must stay as it was for the single Seal above, so unlike the seal benchmark this
    // loop does not advance it.
    auto r = (*a)->Open(nonce, buf, buf.data());
    if (!r) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

// One use registers a seal and an open benchmark under the same label: the aes_128_gcm line yields
// BM_AeadSeal/aes_128_gcm and BM_AeadOpen/aes_128_gcm. The maker is named without its namespace,
// which the macro adds.
#define AEAD_BENCH(name, make, key)                      \
  BENCHMARK_CAPTURE(BM_AeadSeal, name, aead::make, key); \
  BENCHMARK_CAPTURE(BM_AeadOpen, name, aead::make, key)

// NewAesGcm serves three variants; the key length of 16, 24 or 32 bytes alone selects AES-128,
// AES-192 or AES-256.
AEAD_BENCH(aes_128_gcm, NewAesGcm, 16);
AEAD_BENCH(aes_192_gcm, NewAesGcm, 24);
AEAD_BENCH(aes_256_gcm, NewAesGcm, 32);
AEAD_BENCH(aes_128_ccm, NewAesCcm, 16);
AEAD_BENCH(aes_256_ccm, NewAesCcm, 32);
AEAD_BENCH(chacha20_poly1305, NewChaCha20Poly1305, 32);
AEAD_BENCH(xchacha20_poly1305, NewXChaCha20Poly1305, 32);
AEAD_BENCH(chacha8_poly1305, NewChaCha8Poly1305, 32);
AEAD_BENCH(xchacha8_poly1305, NewXChaCha8Poly1305, 32);

// The AEADs written out for the Shadowsocks registry (AEGIS on AES-NI where the CPU has it).
#define SS_AEAD_BENCH(name, make, key)                                 \
  BENCHMARK_CAPTURE(BM_AeadSeal, name, ss::shadowaead::make, key); \
  BENCHMARK_CAPTURE(BM_AeadOpen, name, ss::shadowaead::make, key)
SS_AEAD_BENCH(aegis_128l, NewAegis128L, 16);
SS_AEAD_BENCH(aegis_256, NewAegis256, 32);
SS_AEAD_BENCH(ascon128, NewAscon128, 16);
SS_AEAD_BENCH(ascon128a, NewAscon128a, 16);
SS_AEAD_BENCH(rabbit128_poly1305, NewRabbit128Poly1305, 16);

// Full framing: one 16,383-byte chunk sealed (length + payload) and opened again, per method.
void BM_Chunk(benchmark::State& state, const char* method) {
  auto picked = ss::core::PickCipher(method, {}, "bench");
  // The cast is unchecked, so only AEAD method names may be registered for this function; a stream
  // method would be undefined behaviour. `family` refers into the picked cipher, so `picked` has
  // to outlive it.
  const auto& family = static_cast<const ss::core::AeadCipher&>(**picked).family();
  ss::shadowaead::StreamEncoder enc(family);
  ss::shadowaead::StreamDecoder dec(family);
  Bytes salt(family->SaltSize()), buf(ss::shadowaead::kBufSize),
      payload(ss::shadowaead::kMaxPayload, 1);
  if (!enc.Start(salt)) state.SkipWithError("start failed");
  // The decoder's first Step consumes the salt the encoder was started with, giving both sides the
  // same session key. It must come before any chunk.
  dec.Step(salt).value();
  for (auto _ : state) {
    // Encoder and decoder each advance their nonce as they go, so every sealed chunk has to be
    // opened once and in order for the next one to authenticate.
    auto wire = enc.SealChunk(payload, buf.data());
    if (!wire) {
      state.SkipWithError("seal failed");
      break;
    }
    // For a full payload the wire size is 2 + 16 + 16383 + 16 = 16417 bytes: sealed length, its
    // tag, sealed payload, its tag.
    auto in = std::span<uint8_t>(buf.data(), wire->size());
    // The decoder works in steps: it takes the 18 bytes of sealed length first, and the remaining
    // 16399 bytes as the payload.
    dec.Step(in.first(2 + 16)).value();
    auto p = dec.Step(in.subspan(2 + 16));
    if (!p) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * ss::shadowaead::kMaxPayload);
}
BENCHMARK_CAPTURE(BM_Chunk, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(BM_Chunk, aes_256_gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(BM_Chunk, aes_128_ccm, "aes-128-ccm");
BENCHMARK_CAPTURE(BM_Chunk, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(BM_Chunk, xchacha20_ietf_poly1305, "xchacha20-ietf-poly1305");
BENCHMARK_CAPTURE(BM_Chunk, chacha8_ietf_poly1305, "chacha8-ietf-poly1305");
BENCHMARK_CAPTURE(BM_Chunk, aegis_128l, "aegis-128l");
BENCHMARK_CAPTURE(BM_Chunk, aegis_256, "aegis-256");
BENCHMARK_CAPTURE(BM_Chunk, ascon128, "ascon128");
BENCHMARK_CAPTURE(BM_Chunk, ascon128a, "ascon128a");
BENCHMARK_CAPTURE(BM_Chunk, rabbit128_poly1305, "rabbit128-poly1305");

// Stream ciphers: XOR 16 KiB of key stream.
void BM_Stream(benchmark::State& state, const char* method) {
  auto picked = ss::core::PickCipher(method, {}, "bench");
  // As in BM_Chunk the cast is unchecked, so here only stream methods may be registered.
  const auto& family = static_cast<const ss::core::StreamCipher&>(**picked).family();
  Bytes iv(family->IVSize(), 3), buf(kChunk, 1);
  // One encrypter serves all iterations, so the key stream runs on and the cost of keying it is
  // not measured.
  auto s = family->Encrypter(iv);
  for (auto _ : state) {
    (*s)->XorKeyStream(buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK_CAPTURE(BM_Stream, aes_128_ctr, "aes-128-ctr");
BENCHMARK_CAPTURE(BM_Stream, aes_256_ctr, "aes-256-ctr");
BENCHMARK_CAPTURE(BM_Stream, aes_128_cfb, "aes-128-cfb");
BENCHMARK_CAPTURE(BM_Stream, aes_256_cfb, "aes-256-cfb");
BENCHMARK_CAPTURE(BM_Stream, chacha20, "chacha20");
BENCHMARK_CAPTURE(BM_Stream, chacha20_ietf, "chacha20-ietf");
BENCHMARK_CAPTURE(BM_Stream, xchacha20, "xchacha20");
BENCHMARK_CAPTURE(BM_Stream, rc4_md5, "rc4-md5");

void BM_ChaCha8Stream(benchmark::State& state) {
  uint8_t key[32] = {};
  uint8_t nonce[12] = {};
  cc::ChaCha c(key, nonce, 8);
  Bytes buf(kChunk, 1);
  for (auto _ : state) {
    c.XorKeyStream(buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_ChaCha8Stream);

// ---- Loopback relay: client -> local hop -> server hop -> sink, 64 MiB per iteration ----

using namespace benchrelay;

void BM_RelaySsLibev(benchmark::State& state, const char* method) {
  Sink sink;
  // Both ports are chosen up front because the two command lines share `sp`: the server listens on
  // it and ss-local connects to it. The benchmark itself connects to `lp`.
  uint16_t sp = FreePort(), lp = FreePort();
  Child server(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(sp), "-k", "bench", "-m", method});
  Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(sp), "-b", "127.0.0.1", "-l",
               std::to_string(lp), "-k", "bench", "-m", method});
  // The checks run left to right, so a program that did not start is noticed before waiting on its
  // port. Waiting here also keeps process start-up out of the timing.
  if (!server.ok() || !local.ok() || !WaitTcp(sp) || !WaitTcp(lp)) {
    state.SkipWithError("ss-server/ss-local not available");
    return;
  }
  // ss-local is a SOCKS5 proxy and must be told the target on each connection, hence true. SsRelay
  // below gets the sink's port in its constructor, hence false.
  for (auto _ : state) Push(lp, true, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

namespace net = orvane::net;

void BM_RelayOurs(benchmark::State& state, const char* method) {
  // The sink comes first because the relay needs its port, and it is destroyed after the relay
  // that sends to it.
  Sink sink;
  SsRelay relay(method, sink.port());
  for (auto _ : state) Push(relay.port(), false, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

// The hops do not run on the benchmark thread, so its own CPU time would miss most of the work;
// the rate is taken from wall time.
BENCHMARK_CAPTURE(BM_RelayOurs, aes_128_gcm, "aes-128-gcm")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelaySsLibev, aes_128_gcm, "aes-128-gcm")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayOurs, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_RelaySsLibev, chacha20_ietf_poly1305, "chacha20-ietf-poly1305")
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
