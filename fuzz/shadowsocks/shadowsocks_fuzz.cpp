// What a Shadowsocks server sends back is read before anything about it is known: the AEAD and
// stream framings of TCP streams and UDP datagrams decode the peer's bytes with the shared key.
// Random bytes rarely pass an AEAD tag, so besides raw bytes from the peer the input can describe
// chunks that the target seals with the real encoder and then damages at chosen offsets. Checks:
// decoding ends without a crash or hang; an AEAD reader hands out only a prefix of what was
// sealed (damage is never delivered as data) and a damaged datagram is refused; undamaged input
// comes back exactly; a stream-cipher reader hands out one byte per byte after the IV.
//
// Input: a mode byte, a method byte, a read-size byte, then
//  - raw mode: the peer's bytes;
//  - sealed mode: a damage count n (bit 7: also cut the wire at the last damage's offset), n
//    damages of (offset, 2 bytes big-endian; xor value, 1 byte), then chunks (a length byte and
//    the bytes; an empty chunk is an empty write).
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowstream/conn.h"

using namespace orvane;
using net::Task;
namespace ss = transport::shadowsocks::core;

namespace {

// An io_context whose tasks' escaped exceptions end the run: a fault is a finding.
// Datagrams in memory: ReadFrom hands out the queued ones, then fails.
class QueuePacketConn final : public net::PacketConn {
 public:
  explicit QueuePacketConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    if (q_.empty()) co_return Fail(net::ErrClosed());
    auto d = std::move(q_.front());
    q_.pop_front();
    const size_t n = std::min(b.size(), d.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return net::ReadFromResult{n, from_};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr&) override {
    sent.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return from_; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  void Push(std::vector<uint8_t> d) { q_.push_back(std::move(d)); }
  std::vector<std::vector<uint8_t>> sent;

 private:
  net::Executor ex_;
  std::deque<std::vector<uint8_t>> q_;
  net::NetAddrPtr from_ = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:8388"));
};

struct Damage {
  size_t offset;
  uint8_t x;
};

struct Input {
  bool aead = true, udp = false, raw = false, pump = false;
  size_t method = 0;
  size_t read_size = 1;
  std::vector<uint8_t> raw_bytes;
  std::vector<Damage> damages;
  bool cut = false;
  std::vector<std::vector<uint8_t>> chunks;
};

size_t PrefixSize(const ss::Cipher& c) {
  if (auto* a = dynamic_cast<const ss::AeadCipher*>(&c)) return a->SaltSize();
  if (auto* s = dynamic_cast<const ss::StreamCipher*>(&c)) return s->IVSize();
  return 0;
}

// Applies the damages; true when the bytes changed.
bool Damaged(std::vector<uint8_t>& w, const Input& in) {
  const std::vector<uint8_t> before = w;
  for (const auto& d : in.damages) {
    if (d.offset < w.size()) w[d.offset] ^= d.x;
  }
  if (in.cut && !in.damages.empty() && in.damages.back().offset < w.size()) {
    w.resize(in.damages.back().offset);
  }
  return w != before;
}

Task<void> Collect(net::ConnPtr c, std::vector<uint8_t>& out) {
  std::array<uint8_t, 8192> b;
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    out.insert(out.end(), b.begin(), b.begin() + *n);
  }
}

// The wire bytes the real encoder sends for the chunks.
std::vector<uint8_t> Seal(const ss::CipherPtr& cipher, const Input& in) {
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System());
  std::vector<uint8_t> wire;
  auto writer = cipher->StreamConn(a);
  runtime::Spawn(
      io.get_executor(),
      [&, writer, a = a]() -> Task<void> {
        for (const auto& c : in.chunks) {
          if (!co_await writer->Write(c)) break;
        }
        co_await net::wrap::CloseWrite(a);
      });
  runtime::Spawn(io.get_executor(), Collect(b, wire));
  io.run();
  return wire;
}

// What a reader over the given wire hands out; `ended` is set when the reader stopped.
std::vector<uint8_t> ReadStream(const ss::CipherPtr& cipher, const std::vector<uint8_t>& wire,
                                const Input& in) {
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System());
  std::vector<uint8_t> got;
  bool ended = false;
  runtime::Spawn(
      io.get_executor(),
      [&, a = a]() -> Task<void> {
        if (!wire.empty()) (void)co_await a->Write(wire);
        co_await net::wrap::CloseWrite(a);
      });
  auto reader = cipher->StreamConn(b);
  if (in.pump) {
    // The relay's path: the decrypted stream pumped into another connection.
    auto [sink, far] = net::Pipe(io.get_executor(), orvane::clock::System());
    runtime::Spawn(
        io.get_executor(),
        [&, reader, sink = sink]() -> Task<void> {
          if (auto* aead = dynamic_cast<transport::shadowsocks::shadowaead::Conn*>(reader.get())) {
            (void)co_await aead->WriteTo(*sink);
          } else if (auto* st =
                         dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(reader.get())) {
            (void)co_await st->WriteTo(*sink);
          }
          co_await net::wrap::CloseWrite(sink);
          ended = true;
        });
    runtime::Spawn(io.get_executor(), Collect(far, got));
  } else {
    runtime::Spawn(
        io.get_executor(),
        [&, reader]() -> Task<void> {
          std::vector<uint8_t> buf(in.read_size);
          for (;;) {
            auto n = co_await reader->Read(buf);
            if (!n) break;
            if (*n == 0 || *n > buf.size()) std::abort();
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
          }
          ended = true;
        });
  }
  io.run();
  if (!ended) std::abort();
  return got;
}

// The payloads a reader of the datagrams hands out, nullopt for each refused one.
std::vector<std::optional<std::vector<uint8_t>>> ReadDatagrams(
    const ss::CipherPtr& cipher, const std::vector<std::vector<uint8_t>>& dgrams, const Input& in) {
  fuzzing::FuzzIo io;
  auto q = std::make_shared<QueuePacketConn>(io.get_executor());
  for (const auto& d : dgrams) q->Push(d);
  auto pc = cipher->PacketConn(q);
  std::vector<std::optional<std::vector<uint8_t>>> out;
  runtime::Spawn(
      io.get_executor(),
      [&]() -> Task<void> {
        for (size_t i = 0; i < dgrams.size(); ++i) {
          if (in.pump) {
            auto d = co_await pc->WaitReadFrom();
            if (!d) {
              out.emplace_back();
              continue;
            }
            auto b = d->data.Bytes();
            out.emplace_back(std::vector<uint8_t>(b.begin(), b.end()));
          } else {
            std::vector<uint8_t> buf(65535);
            auto r = co_await pc->ReadFrom(buf);
            if (!r) {
              out.emplace_back();
              continue;
            }
            if (r->n > buf.size()) std::abort();
            out.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + r->n));
          }
        }
      });
  io.run();
  if (out.size() != dgrams.size()) std::abort();
  return out;
}

std::vector<std::vector<uint8_t>> SealDatagrams(const ss::CipherPtr& cipher,
                                                const std::vector<std::vector<uint8_t>>& payloads) {
  fuzzing::FuzzIo io;
  auto q = std::make_shared<QueuePacketConn>(io.get_executor());
  auto pc = cipher->PacketConn(q);
  auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:9"));
  runtime::Spawn(
      io.get_executor(),
      [&]() -> Task<void> {
        for (const auto& p : payloads) {
          if (!co_await pc->WriteTo(p, *to)) std::abort();
        }
      });
  io.run();
  return q->sent;
}

bool IsPrefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& of) {
  return a.size() <= of.size() && std::equal(a.begin(), a.end(), of.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in;
  in.aead = (data[0] & 0x1) == 0;
  in.udp = (data[0] & 0x2) != 0;
  in.raw = (data[0] & 0x4) != 0;
  in.pump = (data[0] & 0x8) != 0;
  const auto methods = in.aead ? ss::AeadMethods() : ss::StreamMethods();
  in.method = data[1] % methods.size();
  in.read_size = 1 + data[2] % 64 * (data[2] >= 128 ? 500 : 1);
  std::span<const uint8_t> rest(data + 3, size - 3);
  static const std::string password = "fuzz-password";
  auto cipher = ss::PickCipher(methods[in.method], {}, password);
  if (!cipher) std::abort();
  const size_t prefix = PrefixSize(**cipher);

  if (in.raw) {
    std::vector<uint8_t> wire(rest.begin(), rest.end());
    if (in.udp) {
      auto got = ReadDatagrams(*cipher, {wire}, in);
      if (got[0] && (in.aead ? got[0]->size() + prefix > wire.size()
                             : got[0]->size() + prefix != wire.size())) {
        std::abort();
      }
    } else {
      auto got = ReadStream(*cipher, wire, in);
      if (in.aead ? got.size() > wire.size()
                  : got.size() != (wire.size() > prefix ? wire.size() - prefix : 0)) {
        std::abort();
      }
    }
    return 0;
  }

  // Sealed mode.
  const size_t n = rest.empty() ? 0 : rest[0] & 0x7f;
  in.cut = !rest.empty() && (rest[0] & 0x80);
  if (!rest.empty()) rest = rest.subspan(1);
  for (size_t i = 0; i < n && rest.size() >= 3; ++i) {
    in.damages.push_back({size_t(rest[0]) << 8 | rest[1], rest[2]});
    rest = rest.subspan(3);
  }
  while (!rest.empty()) {
    size_t len = rest[0];
    if (len >= 250) len = (len - 249) * 6000;  // now and then past one AEAD chunk
    rest = rest.subspan(1);
    std::vector<uint8_t> c(rest.begin(), rest.begin() + std::min(len, rest.size()));
    rest = rest.subspan(c.size());
    if (len >= 250) c.resize(len, 0xa5);
    in.chunks.push_back(std::move(c));
  }

  if (in.udp) {
    auto dgrams = SealDatagrams(*cipher, in.chunks);
    std::vector<bool> changed;
    for (auto& d : dgrams) changed.push_back(Damaged(d, in));
    auto got = ReadDatagrams(*cipher, dgrams, in);
    for (size_t i = 0; i < dgrams.size(); ++i) {
      if (!changed[i]) {
        if (!got[i] || *got[i] != in.chunks[i]) std::abort();
      } else if (in.aead) {
        if (got[i]) std::abort();  // a damaged datagram must not pass authentication
      } else if (got[i] && got[i]->size() + prefix != dgrams[i].size()) {
        std::abort();
      }
    }
    return 0;
  }

  // What the reader may hand out: for AEAD, the chunks up to the first end signal.
  std::vector<uint8_t> expected;
  for (const auto& c : in.chunks) {
    if (c.empty() && in.aead) break;
    expected.insert(expected.end(), c.begin(), c.end());
  }
  auto wire = Seal(*cipher, in);
  const bool changed = Damaged(wire, in);
  auto got = ReadStream(*cipher, wire, in);
  if (!changed) {
    if (got != expected) std::abort();
  } else if (in.aead) {
    if (!IsPrefix(got, expected)) std::abort();
  } else if (got.size() != (wire.size() > prefix ? wire.size() - prefix : 0)) {
    std::abort();
  }
  return 0;
}
