// Shadowsocks data paths: AEAD seal/open per method (raw AEAD and full chunk framing), stream
// ciphers, and a loopback relay of our wrappers next to ss-local -> ss-server.
//
// References measured separately in the same session: `openssl speed -evp <cipher> -bytes 16384`
// for each primitive (see bench/README.md); the relay runs ss-local and ss-server from
// shadowsocks-libev when they are installed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

#include "common/context/context.h"
#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/tcp.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/codec.h"
#include "transport/shadowsocks/shadowaead/conn.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace aead = orvane::crypto::aead;
namespace cc = orvane::crypto::cipher;
namespace ss = orvane::transport::shadowsocks;
using orvane::Result;
using Bytes = std::vector<uint8_t>;

constexpr size_t kChunk = 16384;

// Raw AEAD: seal then open one 16 KiB message in place, as `openssl speed -evp` measures.
void BM_AeadSeal(benchmark::State& state, Result<aead::AeadPtr> (*make)(std::span<const uint8_t>),
                 size_t key_len) {
  Bytes key(key_len, 7), buf(kChunk + 16);
  auto a = make(key);
  uint8_t nonce[24] = {};
  for (auto _ : state) {
    (*a)->Seal(nonce, {buf.data(), kChunk}, buf.data());
    nonce[0]++;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_AeadOpen(benchmark::State& state, Result<aead::AeadPtr> (*make)(std::span<const uint8_t>),
                 size_t key_len) {
  Bytes key(key_len, 7), sealed(kChunk + 16), buf(kChunk + 16);
  auto a = make(key);
  uint8_t nonce[24] = {};
  (*a)->Seal(nonce, {sealed.data(), kChunk}, sealed.data());
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    auto r = (*a)->Open(nonce, buf, buf.data());
    if (!r) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

#define AEAD_BENCH(name, make, key)                      \
  BENCHMARK_CAPTURE(BM_AeadSeal, name, aead::make, key); \
  BENCHMARK_CAPTURE(BM_AeadOpen, name, aead::make, key)

AEAD_BENCH(aes_128_gcm, NewAesGcm, 16);
AEAD_BENCH(aes_192_gcm, NewAesGcm, 24);
AEAD_BENCH(aes_256_gcm, NewAesGcm, 32);
AEAD_BENCH(aes_128_ccm, NewAesCcm, 16);
AEAD_BENCH(aes_256_ccm, NewAesCcm, 32);
AEAD_BENCH(chacha20_poly1305, NewChaCha20Poly1305, 32);
AEAD_BENCH(xchacha20_poly1305, NewXChaCha20Poly1305, 32);
AEAD_BENCH(chacha8_poly1305, NewChaCha8Poly1305, 32);

// Full framing: one 16,383-byte chunk sealed (length + payload) and opened again, per method.
void BM_Chunk(benchmark::State& state, const char* method) {
  auto picked = ss::core::PickCipher(method, {}, "bench");
  const auto& family = static_cast<const ss::core::AeadCipher&>(**picked).family();
  ss::shadowaead::StreamEncoder enc(family);
  ss::shadowaead::StreamDecoder dec(family);
  Bytes salt(family->SaltSize()), buf(ss::shadowaead::kBufSize),
      payload(ss::shadowaead::kMaxPayload, 1);
  if (!enc.Start(salt)) state.SkipWithError("start failed");
  dec.Step(salt).value();
  for (auto _ : state) {
    auto wire = enc.SealChunk(payload, buf.data());
    if (!wire) {
      state.SkipWithError("seal failed");
      break;
    }
    auto in = std::span<uint8_t>(buf.data(), wire->size());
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

// Stream ciphers: XOR 16 KiB of key stream.
void BM_Stream(benchmark::State& state, const char* method) {
  auto picked = ss::core::PickCipher(method, {}, "bench");
  const auto& family = static_cast<const ss::core::StreamCipher&>(**picked).family();
  Bytes iv(family->IVSize(), 3), buf(kChunk, 1);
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

constexpr size_t kRelayBytes = 64u << 20;
const asio::ip::address kLo = asio::ip::make_address("127.0.0.1");

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {kLo, 0});
  return a.local_endpoint().port();
}

bool WaitTcp(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({kLo, port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A sink that counts what arrives and reports each finished connection's byte count.
struct Sink {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {kLo, 0}};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::thread th;
  Sink() {
    th = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        acc.accept(s, ec);
        if (ec || stop) return;
        std::vector<uint8_t> buf(65536);
        size_t total = 0;
        for (;;) {
          size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          total += n;
        }
        done += total;
      }
    });
  }
  ~Sink() {
    // A blocking accept is not woken by close(): wake it with one last connection.
    stop = true;
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    boost::system::error_code ec;
    s.connect(acc.local_endpoint(), ec);
    th.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
};

// Sends kRelayBytes through a SOCKS5 CONNECT (or plain when socks is false) and waits for the
// sink to have them all.
void Push(uint16_t port, bool socks, Sink& sink) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({kLo, port});
  s.set_option(asio::ip::tcp::no_delay(true));
  if (socks) {
    uint8_t hello[] = {5, 1, 0};
    asio::write(s, asio::buffer(hello));
    uint8_t rep[2];
    asio::read(s, asio::buffer(rep));
    uint16_t p = sink.port();
    uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(p >> 8), uint8_t(p)};
    asio::write(s, asio::buffer(req));
    uint8_t rep2[10];
    asio::read(s, asio::buffer(rep2));
  }
  size_t before = sink.done.load();
  std::vector<uint8_t> buf(65536, 0x61);
  for (size_t sent = 0; sent < kRelayBytes; sent += buf.size()) asio::write(s, asio::buffer(buf));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  while (sink.done.load() < before + kRelayBytes)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_RelaySsLibev(benchmark::State& state, const char* method) {
  Sink sink;
  uint16_t sp = FreePort(), lp = FreePort();
  Child server(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(sp), "-k", "bench", "-m", method});
  Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(sp), "-b", "127.0.0.1", "-l",
               std::to_string(lp), "-k", "bench", "-m", method});
  if (!server.ok() || !local.ok() || !WaitTcp(sp) || !WaitTcp(lp)) {
    state.SkipWithError("ss-server/ss-local not available");
    return;
  }
  for (auto _ : state) Push(lp, true, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

namespace net = orvane::net;

// Our two hops, each on its own thread like the two ss-libev processes: "local" takes plain
// connections and forwards them framed to "server", which unframes them towards the sink.
struct OurRelay {
  asio::io_context local_io, server_io;
  std::shared_ptr<net::TCPListener> local_l, server_l;
  ss::core::CipherPtr cipher;
  uint16_t sink_port;
  std::thread t1, t2;

  OurRelay(const char* method, uint16_t sink) : sink_port(sink) {
    cipher = *ss::core::PickCipher(method, {}, "bench");
    auto lo = orvane::netip::MustParseAddrPort("127.0.0.1:0");
    local_l = std::move(*net::TCPListener::Listen(local_io.get_executor(), lo));
    server_l = std::move(*net::TCPListener::Listen(server_io.get_executor(), lo));
    asio::co_spawn(local_io, LocalLoop(), asio::detached);
    asio::co_spawn(server_io, ServerLoop(), asio::detached);
    t1 = std::thread([this] { local_io.run(); });
    t2 = std::thread([this] { server_io.run(); });
  }
  ~OurRelay() {
    asio::post(local_io, [this] { local_l->Close(); });
    asio::post(server_io, [this] { server_l->Close(); });
    t1.join();
    t2.join();
  }
  uint16_t port() const { return local_l->AddrPort().port(); }

  net::Task<void> LocalConn(net::ConnPtr in) {
    auto up = co_await net::DialTCP(orvane::context::Background(), server_l->AddrPort());
    if (!up) co_return;
    auto framed = std::static_pointer_cast<net::Conn>(cipher->StreamConn(*up));
    uint8_t addr[] = {1, 127, 0, 0, 1, uint8_t(sink_port >> 8), uint8_t(sink_port)};
    co_await framed->Write(addr);
    auto& aead_conn = static_cast<ss::shadowaead::Conn&>(*framed);
    co_await aead_conn.ReadFrom(*in);
    framed->Close();
    in->Close();
  }
  net::Task<void> LocalLoop() {
    for (;;) {
      auto c = co_await local_l->Accept();
      if (!c) co_return;
      asio::co_spawn(local_io, LocalConn(*c), asio::detached);
    }
  }
  net::Task<void> ServerConn(net::ConnPtr raw) {
    auto framed = cipher->StreamConn(raw);
    uint8_t addr[7];
    for (size_t got = 0; got < sizeof addr;) {
      auto r = co_await framed->Read({addr + got, sizeof addr - got});
      if (!r) co_return;
      got += *r;
    }
    auto down = co_await net::DialTCP(
        orvane::context::Background(),
        orvane::netip::MustParseAddrPort("127.0.0.1:" + std::to_string(addr[5] << 8 | addr[6])));
    if (!down) co_return;
    co_await static_cast<ss::shadowaead::Conn&>(*framed).WriteTo(**down);
    (*down)->Close();
    framed->Close();
  }
  net::Task<void> ServerLoop() {
    for (;;) {
      auto c = co_await server_l->Accept();
      if (!c) co_return;
      asio::co_spawn(server_io, ServerConn(*c), asio::detached);
    }
  }
};

void BM_RelayOurs(benchmark::State& state, const char* method) {
  Sink sink;
  OurRelay relay(method, sink.port());
  for (auto _ : state) Push(relay.port(), false, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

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
