// The VLESS Encryption record layer reads a peer's records: TLS-shaped headers (masked by a
// keystream in the "random" mode) and AEAD bodies, after the peer's 16 resumption bytes (0-RTT)
// or its sealed handshake padding (1-RTT). Random bytes rarely pass a tag, so besides raw input
// the target can seal chunks with the real writer and damage the wire at chosen offsets. Checks:
// reading ends without a crash or hang; only a prefix of what was sealed is ever delivered
// (damage is never handed out as data); undamaged input comes back exactly.
//
// Input: a mode byte (bit 0: AES-256-GCM else ChaCha20-Poly1305, bit 1: headers masked, bit 2:
// sealed, bit 3: the peer's 16 bytes come first, bit 4: sealed padding comes first), a read-size
// byte, a cut-size byte, then
//  - raw mode: the wire;
//  - sealed mode: a damage count n (at most 8), n damages (offset, 2 bytes; xor value, 1 byte),
//    then chunks (a length byte, times 97 when the byte is odd, and the bytes).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/vless/encryption/conn.h"
#include "transport/vless/encryption/encryption_testing.h"

using namespace orvane;
using namespace orvane::transport::vless::encryption;
using net::Task;


namespace {

const std::vector<uint8_t> kKey(96, 0x33);
const uint8_t kQ[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr size_t kPadding = 40;

std::span<const uint8_t> Ctx(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

Task<void> Run(uint8_t mode, size_t read_size, size_t cut, std::span<const uint8_t> rest) {
  auto ex = co_await boost::asio::this_coro::executor;
  const bool aes = mode & 1, masked = mode & 2, sealed = mode & 4, resumed = mode & 8,
             padded = (mode & 16) && !resumed;
  std::vector<uint8_t> wire, plain;
  bool damaged = false;
  const std::span<const uint8_t> peer_ctx = resumed ? std::span<const uint8_t>(kQ) : Ctx("peer");
  if (!sealed) {
    wire.assign(rest.begin(), rest.end());
  } else {
    if (rest.empty()) co_return;
    const size_t n = std::min<size_t>(rest[0], 8);
    rest = rest.subspan(1);
    if (rest.size() < n * 3) co_return;
    std::vector<std::pair<size_t, uint8_t>> damage;
    for (size_t i = 0; i < n; ++i) {
      damage.emplace_back(size_t{rest[3 * i]} << 8 | rest[3 * i + 1], rest[3 * i + 2]);
    }
    rest = rest.subspan(n * 3);
    auto out = std::make_shared<testing::MemConn>(ex);
    CommonState w;
    w.use_aes = aes;
    w.united_key = kKey;
    w.aead = *AEAD::New(peer_ctx, kKey, aes);
    if (resumed) w.pre_write.assign(kQ, kQ + 16);
    if (padded) {
      // The sealed padding of a 1-RTT answer, under the writer's first counter.
      std::vector<uint8_t> pad(kPadding);
      (void)w.aead->Seal(pad.data(), nullptr, std::span<const uint8_t>(pad).first(kPadding - 16));
      out->written = pad;
    }
    std::shared_ptr<XorConn> x;
    if (masked) {
      x = std::make_shared<XorConn>(out, *NewCTR(kKey, kQ), nullptr,
                                    resumed ? 16 : 0, 0);
    }
    CommonConn writer(x ? net::ConnPtr(x) : out, x, std::move(w));
    while (!rest.empty()) {
      size_t len = rest[0] & 1 ? size_t{rest[0]} * 97 : rest[0];
      rest = rest.subspan(1);
      len = std::min(len, rest.size());
      if (len == 0) break;
      if (!(co_await writer.Write(rest.first(len)))) std::abort();
      plain.insert(plain.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
      rest = rest.subspan(len);
    }
    wire = out->written;
    const auto original = wire;
    for (auto [at, v] : damage) {
      if (at < wire.size()) wire[at] ^= v;
    }
    damaged = wire != original;  // two damages at one place may cancel
  }

  auto in = std::make_shared<testing::MemConn>(ex, cut);
  in->Feed(wire);
  CommonState r;
  r.use_aes = aes;
  r.united_key = kKey;
  r.aead = *AEAD::New(Ctx("own"), kKey, aes);
  if (!resumed) r.peer_aead = *AEAD::New(peer_ctx, kKey, aes);
  if (padded) r.peer_padding = kPadding;
  std::shared_ptr<XorConn> x;
  if (masked) {
    crypto::cipher::StreamPtr peer_ctr;
    if (!resumed) peer_ctr = *NewCTR(kKey, kQ);
    x = std::make_shared<XorConn>(in, nullptr, std::move(peer_ctr), 0,
                                  resumed ? 16 : padded ? kPadding : 0);
  }
  CommonConn reader(x ? net::ConnPtr(x) : in, x, std::move(r));
  std::vector<uint8_t> got, buf(read_size);
  for (;;) {
    auto n = co_await reader.Read(buf);
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (got.size() > 4 << 20) std::abort();
  }
  if (sealed) {
    if (got.size() > plain.size()) std::abort();
    // Every wire byte is covered by a tag, a header or the keys, so damage cuts the stream.
    if (!damaged && got != plain) std::abort();
    if (damaged && !plain.empty() && got.size() >= plain.size()) std::abort();
    if (!std::equal(got.begin(), got.end(), plain.begin())) std::abort();
  }
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t read_size = 1 + data[1] % 64 * (data[1] >= 128 ? 300 : 1);
  const size_t cut = 1 + data[2] * (data[2] >= 200 ? 100 : 1);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, Mark(Run(data[0], read_size, cut, {data + 3, size - 3}), &done),
                        boost::asio::detached);
  io.run();
  if (!done) std::abort();
  return 0;
}
