// VLESS Encryption: the record layer's write (seal) and read (open) paths in memory, with and
// without the header keystream of the "random" mode, for both AEADs; and the cost of a full and
// of a resumed handshake over an in-memory pipe. The reference, raw AES-256-GCM and
// ChaCha20-Poly1305 of `openssl speed -evp <cipher> -bytes 8192`, runs in the same session from
// bench/vless_encryption/run.sh.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/base64/base64.h"
#include "common/net/pipe.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/conn.h"
#include "transport/vless/encryption/crypto.h"
#include "transport/vless/encryption/server.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;
using namespace orvane::transport::vless::encryption;
using net::Task;

constexpr size_t kWrite = 65536;
const std::vector<uint8_t> kKey(96, 0x21);

// Writes vanish; reads replay one fixed wire image from its start whenever it is used up.
class LoopConn final : public net::Conn {
 public:
  explicit LoopConn(net::Executor ex) : ex_(std::move(ex)) {}
  std::vector<uint8_t> image;
  size_t at = 0;
  bool record = false;
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (at == image.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min(b.size(), image.size() - at);
    std::memcpy(b.data(), image.data() + at, n);
    at += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (record) image.insert(image.end(), b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  net::Executor ex_;
};

std::span<const uint8_t> Ctx(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

std::shared_ptr<CommonConn> Make(std::shared_ptr<LoopConn> base, bool aes, bool masked,
                                 bool reader) {
  CommonState st;
  st.use_aes = aes;
  st.united_key = kKey;
  st.aead = *AEAD::New(Ctx("a"), kKey, aes);
  st.peer_aead = *AEAD::New(Ctx("a"), kKey, aes);
  std::shared_ptr<XorConn> x;
  if (masked) {
    const uint8_t iv[16] = {};
    x = std::make_shared<XorConn>(base, reader ? nullptr : *NewCTR(kKey, iv),
                                  reader ? *NewCTR(kKey, iv) : nullptr, 0, 0);
  }
  return std::make_shared<CommonConn>(x ? net::ConnPtr(x) : base, x, std::move(st));
}

template <class F>
void Run(F f) {
  asio::io_context io;
  orvane::runtime::Spawn(io.get_executor(), f(io.get_executor()), "bench run");
  io.run();
}

void BM_RecordWrite(benchmark::State& state, bool aes, bool masked) {
  Run([&](net::Executor ex) -> Task<void> {
    auto c = Make(std::make_shared<LoopConn>(ex), aes, masked, false);
    std::vector<uint8_t> data(kWrite, 0x5C);
    for (auto _ : state) {
      if (!(co_await c->Write(data))) state.SkipWithError("write failed");
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * kWrite);
}

void BM_RecordRead(benchmark::State& state, bool aes, bool masked) {
  Run([&](net::Executor ex) -> Task<void> {
    // One long run of records made by the writer (with a fresh counter, as the reader has).
    auto wire = std::make_shared<LoopConn>(ex);
    wire->record = true;
    auto w = Make(wire, aes, masked, false);
    std::vector<uint8_t> data(kWrite, 0x5C);
    constexpr int kRounds = 16;  // 1 MiB of records: the reader, not the memory, is measured
    for (int i = 0; i < kRounds; ++i) (void)co_await w->Write(data);
    auto base = std::make_shared<LoopConn>(ex);
    base->image = std::move(wire->image);
    auto r = Make(base, aes, masked, true);
    std::vector<uint8_t> buf(kWrite);
    int left = 0;
    for (auto _ : state) {
      if (left == 0) {
        state.PauseTiming();
        base->at = 0;
        r = Make(base, aes, masked, true);
        left = kRounds;
        state.ResumeTiming();
      }
      size_t got = 0;
      while (got < kWrite) {
        auto n = co_await r->Read(std::span<uint8_t>(buf).subspan(got));
        if (!n) {
          state.SkipWithError("read failed");
          co_return;
        }
        got += *n;
      }
      --left;
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * kWrite);
}

BENCHMARK_CAPTURE(BM_RecordWrite, aes_256_gcm, true, false);
BENCHMARK_CAPTURE(BM_RecordRead, aes_256_gcm, true, false);
BENCHMARK_CAPTURE(BM_RecordWrite, aes_256_gcm_random, true, true);
BENCHMARK_CAPTURE(BM_RecordRead, aes_256_gcm_random, true, true);
BENCHMARK_CAPTURE(BM_RecordWrite, chacha20_poly1305, false, false);
BENCHMARK_CAPTURE(BM_RecordRead, chacha20_poly1305, false, false);

// Handshakes: both sides on one thread over an in-memory pipe, X25519 key, default padding
// without pauses. 0-RTT runs against a ticket from a first full handshake.
void BM_Handshake(benchmark::State& state, bool resume) {
  Run([&](net::Executor ex) -> Task<void> {
    const auto kp = *X25519Generate();
    auto b64 = [](std::span<const uint8_t> b) {
      return base64::Encode(base64::kRawURLEncoding,
                            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    const std::string pad = ".100-111-1111.0-0-0.50-0-3333";
    auto client = *NewClient("mlkem768x25519plus.native." + std::string(resume ? "0rtt" : "1rtt") +
                                 pad + "." + b64(kp.pub),
                             clock::System());
    auto server = *NewServer("mlkem768x25519plus.native.600s" + pad + "." + b64(kp.priv),
                             clock::System(), ex);
    const uint8_t first[32] = {};
    auto once = [&]() -> Task<bool> {
      auto ends = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      bool done = false, ok = false;
      asio::co_spawn(
          ex,
          [&, b = ends.second]() -> Task<void> {
            ok = bool(co_await server->Handshake(b));
            done = true;
          },
          asio::detached);
      auto c = co_await client->Handshake(ends.first);
      if (!c || !(co_await (*c)->Write(first))) co_return false;
      while (!done) co_await asio::post(ex, asio::use_awaitable);
      co_return ok;
    };
    if (resume && !(co_await once())) state.SkipWithError("first handshake failed");
    for (auto _ : state) {
      if (!(co_await once())) state.SkipWithError("handshake failed");
    }
    server->Close();
  });
}
BENCHMARK_CAPTURE(BM_Handshake, full, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, resumed, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
