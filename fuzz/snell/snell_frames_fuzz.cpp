// The Snell readers of what a peer sends: the version-4 frames, the AEAD chunks of versions 1 to
// 3, the server's request layer (header, connect, UDP datagrams) and the client's reply and UDP
// response readers. Frames are sealed here with the shared key from the fuzzer's plaintext, so
// the readers get past authentication and meet the lengths, the padding exchange and the headers
// the fuzzer chose; a flag leaves a body unsealed to reach the failure paths too.
//
// Input: a mode byte (bits 0-1: which reader; bits 2-3: the framing version for the request
// layers; bit 4: leave bodies unsealed), then the records or the plaintext stream.
// Checks: every reader ends (no hang, no crash), no read hands out more than its buffer, and what
// is read never exceeds what was sent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "fuzz/servers/fuzz_server.h"
#include "listener/snell/server.h"
#include "transport/snell/snell.h"
#include "transport/snell/udp.h"

using namespace orvane;
using net::Task;
namespace sn = transport::snell;

namespace {

const std::vector<uint8_t> kPsk = {'f', 'u', 'z', 'z'};

// Version-4 records: 7 header bytes sealed as they are, then the body: P bytes of padding and
// the payload of L bytes sealed (its tag added), exchanged as the format says.
std::vector<uint8_t> V4Wire(const uint8_t* d, size_t n, bool raw) {
  std::vector<uint8_t> salt(16, 9);
  std::vector<uint8_t> out = salt;
  auto aead = sn::V4Aead(kPsk, salt);
  if (!aead) std::abort();
  std::array<uint8_t, 12> nonce{};
  auto bump = [&] { transport::shadowsocks::shadowaead::Increment(nonce.data(), nonce.size()); };
  size_t at = 0;
  while (at + 7 <= n) {
    const uint8_t* h = d + at;
    at += 7;
    size_t o = out.size();
    out.resize(o + 23);
    (void)(*aead)->Seal(nonce.data(), std::span<const uint8_t>(h, 7), out.data() + o);
    bump();
    const size_t p = (size_t(h[3]) << 8 | h[4]) & 0x7FFF;
    const size_t l = (size_t(h[5]) << 8 | h[6]) & 0x7FFF;
    if (l == 0) continue;
    const size_t take = std::min(n - at, p + l);
    std::vector<uint8_t> pad(d + at, d + at + std::min(take, p));
    std::vector<uint8_t> body(d + at + pad.size(), d + at + take);
    at += take;
    std::vector<uint8_t> sealed(body.size() + 16);
    if (raw) {
      std::copy(body.begin(), body.end(), sealed.begin());
    } else {
      (void)(*aead)->Seal(nonce.data(), body, sealed.data());
    }
    bump();
    sn::ExchangeV4(pad, sealed);
    out.insert(out.end(), pad.begin(), pad.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

// Version 1-3 records: a 2-byte length sealed, then that many bytes sealed (or left raw).
std::vector<uint8_t> ChunkWire(const uint8_t* d, size_t n, bool raw) {
  namespace sa = transport::shadowsocks::shadowaead;
  auto cipher = sn::NewCipher(kPsk, 3);
  std::vector<uint8_t> salt(16, 5);
  std::vector<uint8_t> out = salt;
  auto aead = cipher->Encrypter(salt);
  if (!aead) std::abort();
  uint8_t nonce[12] = {};
  size_t at = 0;
  while (at + 2 <= n) {
    const size_t len = (size_t(d[at]) << 8 | d[at + 1]) & 0x3FFF;
    size_t o = out.size();
    out.resize(o + 18);
    (void)(*aead)->Seal(nonce, std::span<const uint8_t>(d + at, 2), out.data() + o);
    sa::Increment(nonce, 12);
    at += 2;
    if (len == 0) continue;
    const size_t take = std::min(n - at, len);
    std::vector<uint8_t> sealed(take + 16);
    if (raw) {
      std::copy(d + at, d + at + take, sealed.begin());
    } else {
      (void)(*aead)->Seal(nonce, std::span<const uint8_t>(d + at, take), sealed.data());
    }
    sa::Increment(nonce, 12);
    at += take;
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

// Feeds wire into one end and closes it; runs reader on the other end.
template <class F>
void Drive(std::vector<uint8_t> wire, F reader) {
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [a = a, w = std::move(wire)]() -> Task<void> {
    if (!w.empty()) (void)co_await a->Write(w);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    co_await reader(b);
    ended = true;
  });
  io.run();
  if (!ended) std::abort();
}

Task<void> ReadAll(net::ConnPtr c, size_t limit) {
  std::vector<uint8_t> buf(997);
  size_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await c->Read(buf);
    if (!r) {
      // The end signal is not the end of the stream.
      if (Is(r.error(), sn::ErrZeroChunk())) continue;
      break;
    }
    if (*r > buf.size() || *r == 0) std::abort();
    total += *r;
  }
  if (total > limit) std::abort();
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] & 3;
  const int64_t version = ((data[0] >> 2) & 3) + 1;  // 1 to 4
  const bool raw = data[0] & 0x10;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  if (which == 0) {
    Drive(V4Wire(d, n, raw), [&](net::ConnPtr b) -> Task<void> {
      co_await ReadAll(std::make_shared<sn::V4Conn>(b, kPsk, clock::System()), n);
    });
  } else if (which == 1) {
    Drive(ChunkWire(d, n, raw), [&](net::ConnPtr b) -> Task<void> {
      co_await ReadAll(std::make_shared<sn::AeadConn>(b, sn::NewCipher(kPsk, 3)), n);
    });
  } else if (which == 2) {
    // The server's request layer over a plaintext stream the fuzzer wrote in pieces of up to 300
    // bytes (one chunk or frame each).
    fuzzing::FuzzIo io;
    auto tunnel = std::make_shared<listener::testing::RecordingTunnel>();
    auto h = *listener::bridge::ListenerHandler::New(
        {.tunnel = tunnel, .type = constant::Type::kSnell});
    auto settings = std::make_shared<listener::snell::Settings>();
    settings->psk = kPsk;
    settings->version = version;
    settings->udp = true;
    settings->clock = clock::System();
    auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), 4 * size + 65536);
    bool ended = false;
    runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
      auto c = sn::ClientStreamConn(a, kPsk, version, clock::System());
      for (size_t at = 0; at < n;) {
        const size_t k = std::min<size_t>(n - at, 1 + d[at] % 300);
        if (!co_await c->Write(std::span<const uint8_t>(d + at, k))) break;
        at += k;
      }
      (void)c->Close();
    });
    runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
      co_await listener::snell::HandleConn(b, settings, h, {});
      ended = true;
    });
    io.run();
    if (!ended) std::abort();
  } else {
    // The client's side: the reply byte, then UDP responses; the same bytes as requests.
    for (size_t at = 0; at < n;) {
      const size_t k = std::min<size_t>(n - at, 1 + d[at] % 64);
      auto r = sn::ParseUDPRequest(std::span<const uint8_t>(d + at, k));
      if (r && r->payload.size() > k) std::abort();
      at += k;
    }
    std::vector<uint8_t> wire = version >= 4 ? V4Wire(d, n, raw) : ChunkWire(d, n, raw);
    Drive(std::move(wire), [&](net::ConnPtr b) -> Task<void> {
      net::ConnPtr framed;
      if (version >= 4) {
        framed = std::make_shared<sn::V4Conn>(b, kPsk, clock::System());
      } else {
        framed = std::make_shared<sn::AeadConn>(b, sn::NewCipher(kPsk, 3));
      }
      auto s = std::make_shared<sn::Snell>(framed, false);
      (void)co_await s->ReadReply();
      std::vector<uint8_t> buf(100);
      for (int i = 0; i < 100000; ++i) {
        auto p = co_await sn::ReadPacket(*s, buf);
        if (!p) {
          if (Is(p.error(), sn::ErrZeroChunk())) continue;
          if (p.error().Text() == "insufficient UDP length" ||
              p.error().Text() == "ip version invalid") {
            continue;
          }
          break;
        }
        if (p->n > buf.size() || !p->addr) std::abort();
      }
    });
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
