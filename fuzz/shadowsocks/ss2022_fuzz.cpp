// The readers of Shadowsocks 2022 and UDP over TCP, on bytes from outside: the server's request
// header (raw, or with the fuzz input sealed as its variable header so that the address and
// padding checks run), the client's reply reader, the server's datagram opener (raw, or with the
// input sealed as a datagram body), and the UDP-over-TCP server reader of both versions, under a
// method picked by the first byte (AES-GCM, AES-CCM, ChaCha8 and ChaCha20). Checks: no crash,
// every reader ends, and an accepted request carries a whole SOCKS target.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/uot/uot.h"

using namespace orvane;
using net::Task;
namespace ss2022 = transport::shadowsocks::ss2022;
namespace uot = transport::uot;
using Bytes = std::vector<uint8_t>;

namespace {

// Methods and keys; the first byte's value divided by the number of modes picks one.
constexpr std::pair<const char*, const char*> kMethods[] = {
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-128-ccm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-chacha8-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

void PutU16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seals plain under key with the 12-byte little-endian counter nonce n, then counts it up.
void Seal(crypto::aead::Aead& a, uint8_t nonce[12], std::span<const uint8_t> plain, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + 16);
  std::copy(plain.begin(), plain.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  (void)a.Seal(nonce, std::span<const uint8_t>(out.data() + at, plain.size()), out.data() + at);
  for (int i = 0; i < 12 && ++nonce[i] == 0; ++i) {
  }
}

// A request stream whose variable header is the input (cut to fit one chunk).
Bytes SealedRequest(const ss2022::MethodPtr& m, std::span<const uint8_t> var) {
  Bytes salt(m->KeySize(), 0x5a);
  auto key = ss2022::DeriveSubkey(ss2022::kSessionContext, m->UserKey(), salt);
  auto a = m->NewAead(key);
  uint8_t nonce[12] = {};
  Bytes out = salt;
  if (var.size() > 65535) var = var.first(65535);
  Bytes fixed = {ss2022::kTypeClient};
  PutU64(fixed, static_cast<uint64_t>(m->UnixNow()));
  PutU16(fixed, var.size());
  Seal(**a, nonce, fixed, out);
  Seal(**a, nonce, var, out);
  return out;
}

// A datagram of session 1, packet 0, whose body after type and timestamp is the input.
Bytes SealedPacket(const ss2022::MethodPtr& m, std::span<const uint8_t> rest) {
  uint8_t sep[16] = {0, 0, 0, 0, 0, 0, 0, 1};
  Bytes body;
  Bytes out;
  Result<crypto::aead::AeadPtr> a = Fail("no method");
  if (m->SeparateHeader()) {
    out.resize(16);
    (void)ss2022::AesEncryptBlock(m->UserKey(), sep, out.data());
    a = m->NewAead(ss2022::DeriveSubkey(ss2022::kSessionContext, m->UserKey(),
                                        std::span<const uint8_t>(sep, 8)));
  } else {
    // The ChaCha form: a 24-byte nonce in front, the separate header inside the body.
    out.assign(24, 0x33);
    body.assign(sep, sep + 16);
    a = m->NewPacketAead(m->UserKey());
  }
  body.push_back(ss2022::kTypeClient);
  PutU64(body, static_cast<uint64_t>(m->UnixNow()));
  body.insert(body.end(), rest.begin(), rest.end());
  const Bytes front(out.begin(), out.end());
  const size_t at = out.size();
  out.resize(at + body.size() + 16);
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  const uint8_t* nonce = m->SeparateHeader() ? sep + 4 : front.data();
  (void)(*a)->Seal(nonce, std::span<const uint8_t>(out.data() + at, body.size()), out.data() + at);
  return out;
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 6;
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto& [name, key] = kMethods[(data[0] / 6) % std::size(kMethods)];
  auto svc = *ss2022::Service::New(name, key, clock::System());
  const auto& m = svc->method();
  if (mode == 4 || mode == 5) {
    Bytes pkt = mode == 4 ? Bytes(in.begin(), in.end()) : SealedPacket(m, in);
    auto from = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:1"));
    auto r = svc->OpenPacket(pkt, from);
    if (r && (r->target.Empty() || r->payload_offset + r->payload_size > pkt.size())) std::abort();
    return 0;
  }
  Bytes wire = mode == 1 ? SealedRequest(m, in) : Bytes(in.begin(), in.end());
  boost::asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    if (!wire.empty()) (void)co_await a->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    uint8_t buf[4096];
    if (mode <= 1) {
      auto acc = co_await svc->Handshake(b);
      if (acc) {
        if (acc->target.Empty()) std::abort();
        while (co_await acc->conn->Read(buf)) {
        }
      }
    } else if (mode == 2) {
      // The client's reader sees the input as the server's reply.
      auto c = m->ClientConn(b, Bytes{1, 127, 0, 0, 1, 0, 80});
      while (co_await c->Read(buf)) {
      }
    } else {
      const int version = wire.empty() || wire[0] & 1 ? 2 : 1;
      auto pc = co_await uot::NewServerConn(b, version);
      if (pc) {
        while (co_await (*pc)->ReadFrom(buf)) {
        }
      }
    }
    ended = true;
  });
  io.run();
  if (!ended) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
