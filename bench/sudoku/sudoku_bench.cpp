// The Sudoku data path: the table encoder and decoder (hint-group stream and packed downlink) in
// memory, and a loopback stream through the whole client -> server stack (record layer over the
// obfuscation, chacha20-poly1305, padding 10-30 %) next to plain TCP on the same path, in the
// same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/obfs/sudoku/conn.h"

namespace {

namespace asio = boost::asio;
namespace net = orvane::net;
namespace obfs = orvane::transport::sudoku::obfs;
namespace rec = orvane::transport::sudoku::crypto;
using net::Task;

obfs::TablePtr Table(const char* type) {
  static auto e = *obfs::NewTableWithCustom("bench key", "prefer_entropy", "");
  static auto a = *obfs::NewTableWithCustom("bench key", "prefer_ascii", "");
  return std::string_view(type) == "ascii" ? a : e;
}

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

void BM_Encode(benchmark::State& state, const char* type, int lo, int hi) {
  auto t = Table(type);
  auto rng = obfs::NewSeededRand();
  const uint64_t threshold = obfs::PickPaddingThreshold(&rng, lo, hi);
  const auto in = Data(64 * 1024);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    obfs::EncodeSudokuPayload(out, *t, rng, threshold, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Decode(benchmark::State& state, const char* type, int lo, int hi) {
  auto t = Table(type);
  auto rng = obfs::NewSeededRand();
  const uint64_t threshold = obfs::PickPaddingThreshold(&rng, lo, hi);
  const auto in = Data(64 * 1024);
  std::vector<uint8_t> wire;
  obfs::EncodeSudokuPayload(wire, *t, rng, threshold, in);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    obfs::SudokuDecoder d(t);
    obfs::PendingBuffer pending;
    size_t i = 0;
    if (!d.Decode(wire, out, &i, pending) || i != in.size()) state.SkipWithError("decode");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_PackedEncode(benchmark::State& state, int lo, int hi) {
  auto t = Table("entropy");
  auto rng = obfs::NewSeededRand();
  obfs::PackedEncoder enc(t, obfs::NewSeededRand(), obfs::PickPaddingThreshold(&rng, lo, hi));
  const auto in = Data(64 * 1024);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    enc.EncodeWrite(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_PackedDecode(benchmark::State& state, int lo, int hi) {
  auto t = Table("entropy");
  auto rng = obfs::NewSeededRand();
  obfs::PackedEncoder enc(t, obfs::NewSeededRand(), obfs::PickPaddingThreshold(&rng, lo, hi));
  const auto in = Data(64 * 1024);
  std::vector<uint8_t> wire, out(in.size());
  enc.EncodeWrite(wire, in);
  for (auto _ : state) {
    obfs::PackedDecoder d(t);
    obfs::PendingBuffer pending;
    size_t i = 0;
    if (!d.Decode(wire, out, &i, pending) || i != in.size()) state.SkipWithError("decode");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

constexpr size_t kStreamBytes = 16 << 20;

// One loopback TCP connection; with sudoku the client writes through record layer over the
// obfuscation and the server reads through the mirrored stack.
Task<void> StreamOnce(bool sudoku, bool* ok) {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, orvane::netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  if (!l) co_return;
  auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto c = co_await net::DialTCP(orvane::context::Background(), (*l)->AddrPort());
  auto s = co_await std::move(accepting);
  if (!c || !s) co_return;
  net::ConnPtr w = *c, r = *s;
  const std::vector<uint8_t> k1(32, 1), k2(32, 2);
  if (sudoku) {
    auto t = Table("entropy");
    auto wc = rec::RecordConn::New(std::make_shared<obfs::Conn>(w, t, 10, 30, false), "chacha20-poly1305", k1, k2);
    auto rc = rec::RecordConn::New(std::make_shared<obfs::Conn>(r, t, 10, 30, false), "chacha20-poly1305", k2, k1);
    if (!wc || !rc) co_return;
    w = *wc;
    r = *rc;
  }
  auto writer = [](net::ConnPtr w) -> Task<void> {
    const auto chunk = Data(32 * 1024);
    for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
      if (!(co_await w->Write(chunk))) co_return;
    }
  };
  asio::co_spawn(ex, writer(w), asio::detached);
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  while (got < kStreamBytes) {
    auto n = co_await r->Read(buf);
    if (!n) co_return;
    got += *n;
  }
  (void)w->Close();
  (void)r->Close();
  *ok = true;
}

void BM_Stream(benchmark::State& state, bool sudoku) {
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(io, StreamOnce(sudoku, &ok), asio::detached);
    io.run();
    if (!ok) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStreamBytes));
}

BENCHMARK_CAPTURE(BM_Encode, entropy_nopad, "entropy", 0, 0);
BENCHMARK_CAPTURE(BM_Encode, entropy_pad10_30, "entropy", 10, 30);
BENCHMARK_CAPTURE(BM_Encode, ascii_pad10_30, "ascii", 10, 30);
BENCHMARK_CAPTURE(BM_Decode, entropy_nopad, "entropy", 0, 0);
BENCHMARK_CAPTURE(BM_Decode, entropy_pad10_30, "entropy", 10, 30);
BENCHMARK_CAPTURE(BM_Decode, ascii_pad10_30, "ascii", 10, 30);
BENCHMARK_CAPTURE(BM_PackedEncode, pad10_30, 10, 30);
BENCHMARK_CAPTURE(BM_PackedDecode, pad10_30, 10, 30);
BENCHMARK_CAPTURE(BM_Stream, plain_tcp, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream, sudoku_stack, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
