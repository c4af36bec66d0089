// The VLESS Encryption server reads a stranger's hello before anything about it is known: the
// relays of every key hop (masked in the xor modes), then sealed lengths, keys and padding. The
// target feeds raw bytes, or a hello made by the real client and then damaged at chosen offsets.
// Checks: the handshake ends without a crash or hang; an undamaged hello is accepted and a
// damaged one refused.
//
// Input: a mode byte (bits 0-1: xor mode, bit 2: a real hello, bit 3: two hops (ML-KEM-768 then
// X25519) else one X25519 hop, bit 4: the client uses ChaCha20-Poly1305), a cut-size byte, then
//  - raw mode: the bytes the server reads;
//  - real mode: a damage count n (at most 4) and n damages (offset, 2 bytes; xor value, 1 byte).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/encryption_testing.h"
#include "transport/vless/encryption/server.h"

using namespace orvane;
using namespace orvane::transport::vless::encryption;
using net::Task;


namespace {

struct Instances {
  ClientInstancePtr client[2][3];
  ServerInstancePtr server[2][3];
};

// Fixed keys, so that a saved input replays the same way.
const Instances& Get(boost::asio::io_context& io) {
  static const Instances inst = [&] {
    Instances in;
    const std::vector<uint8_t> xpriv(32, 0x41), seed(64, 0x42);
    const auto xpub = *X25519Public(xpriv);
    const auto ek = crypto::mlkem::KeyFromSeed(seed)->encapsulation_key;
    const char* modes[3] = {"native", "xorpub", "random"};
    for (int two = 0; two < 2; ++two) {
      for (int m = 0; m < 3; ++m) {
        std::string c = std::string("mlkem768x25519plus.") + modes[m] + ".1rtt.100-35-35";
        std::string s = std::string("mlkem768x25519plus.") + modes[m] + ".0s.100-35-35";
        if (two) {
          c += "." + testing::B64(ek);
          s += "." + testing::B64(seed);
        }
        c += "." + testing::B64(xpub);
        s += "." + testing::B64(xpriv);
        in.client[two][m] = *NewClient(c, clock::System());
        in.server[two][m] = *NewServer(s, clock::System(), io.get_executor());
      }
    }
    return in;
  }();
  return inst;
}

Task<void> Run(uint8_t mode, size_t cut, std::span<const uint8_t> rest,
               const Instances& inst) {
  auto ex = co_await boost::asio::this_coro::executor;
  const int xm = (mode & 3) % 3, two = (mode >> 3) & 1;
  std::vector<uint8_t> wire;
  bool real = mode & 4, damaged = false;
  if (!real) {
    wire.assign(rest.begin(), rest.end());
  } else {
    auto& client = *inst.client[two][xm];
    client.SetUseAESForTest(!(mode & 16));
    auto out = std::make_shared<testing::MemConn>(ex);
    // The client sends its whole hello, then fails to read an answer from the empty input.
    if (co_await client.Handshake(out)) std::abort();
    wire = out->written;
    const auto original = wire;
    const size_t n = rest.empty() ? 0 : std::min<size_t>(rest[0], 4);
    for (size_t i = 0; i < n && 1 + 3 * i + 2 < rest.size(); ++i) {
      const size_t at = (size_t{rest[1 + 3 * i]} << 8 | rest[2 + 3 * i]) % wire.size();
      const uint8_t v = rest[3 + 3 * i];
      wire[at] ^= v;
    }
    damaged = wire != original;  // two damages at one place may cancel
  }
  auto in = std::make_shared<testing::MemConn>(ex, cut);
  in->Feed(wire);
  std::vector<uint8_t> fallback;
  auto r = co_await inst.server[two][xm]->Handshake(in, &fallback);
  if (real && !damaged && !r) std::abort();
  if (real && damaged && r) std::abort();
}

Task<void> Mark(Task<void> t, bool* done) {
  co_await std::move(t);
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static boost::asio::io_context keys_io;
  const auto& inst = Get(keys_io);
  const size_t cut = 1 + data[1] * (data[1] >= 200 ? 50 : 1);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, Mark(Run(data[0], cut, {data + 2, size - 2}, inst), &done),
                        boost::asio::detached);
  io.run();
  if (!done) std::abort();
  return 0;
}
