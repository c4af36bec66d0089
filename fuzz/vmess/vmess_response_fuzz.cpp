// What a VMess server sends back is read by the client before anything else is known about it:
// the response header and then the chunks of the body, for every security and option. The input
// is the server's bytes, optionally behind a valid response header (so the chunk reader is
// reached without forging a seal). Checks: reading ends (no hang, no crash), every read hands
// out between 1 and the buffer's size, and the payload never exceeds the bytes the peer sent.
//
// Input: a security byte (bits 0-2: aes-128-gcm, chacha20-poly1305, none, zero, aes-128-cfb;
// bit 3: global padding; bit 4: authenticated length; bit 5: the MD5 header with alter ids;
// bit 6: a valid response header in front), a read-size byte, then the server's bytes.
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/vmess/vmess.h"

using namespace orvane;
using net::Task;
namespace vmess = transport::vmess;

namespace {

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The response header for a client whose random bytes count up from 0: request IV 0..15, key
// 16..31, check byte 32.
std::vector<uint8_t> ValidHeader(bool legacy) {
  uint8_t iv[16], key[16], d[32];
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i), key[i] = uint8_t(16 + i);
  unsigned len = 0;
  vmess::Id rk, riv;
  const EVP_MD* md = legacy ? EVP_md5() : EVP_sha256();
  EVP_Digest(key, 16, d, &len, md, nullptr);
  std::copy_n(d, 16, rk.begin());
  EVP_Digest(iv, 16, d, &len, md, nullptr);
  std::copy_n(d, 16, riv.begin());
  uint8_t h[4] = {32, 0, 0, 0};
  if (legacy) {
    auto c = crypto::cipher::NewAesCfb(rk, riv, true);
    (void)(*c)->XorKeyStream(h, h, 4);
    return {h, h + 4};
  }
  std::vector<uint8_t> out(18 + 4 + 16);
  const uint8_t n[2] = {0, 4};
  auto la = crypto::aead::NewAesGcm(vmess::Kdf16(rk, {Text("AEAD Resp Header Len Key")}));
  (void)(*la)->Seal(vmess::Kdf(riv, {Text("AEAD Resp Header Len IV")}).data(), n, out.data());
  auto ha = crypto::aead::NewAesGcm(vmess::Kdf16(rk, {Text("AEAD Resp Header Key")}));
  (void)(*ha)->Seal(vmess::Kdf(riv, {Text("AEAD Resp Header IV")}).data(), h, out.data() + 18);
  return out;
}

}  // namespace

namespace {

int Run(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* kNames[] = {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"};
  const uint8_t sel = data[0];
  const char* security = kNames[(sel & 7) % 5];
  const bool legacy = sel & 0x20;
  const size_t read_size = 1 + size_t(data[1]) * 37;
  std::vector<uint8_t> wire;
  if (sel & 0x40) wire = ValidHeader(legacy);
  const size_t header = wire.size();
  wire.insert(wire.end(), data + 2, data + size);

  vmess::ClientOptions o;
  o.global_padding = sel & 0x08;
  o.authenticated_length = sel & 0x10;
  o.now = [] { return clock::WallTime(std::chrono::seconds(1700000000)); };
  auto counter = std::make_shared<uint8_t>(0);
  o.rand = [counter](std::span<uint8_t> b) {
    for (auto& x : b) x = (*counter)++;
  };
  auto client = vmess::Client::New("fuzz", security, legacy ? 2 : 0, o);
  if (!client) std::abort();

  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + (1 << 16));
  bool ended = false;
  size_t total = 0;
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    if (!wire.empty()) (void)co_await b->Write(wire);
    b->Close();
  });
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    auto conn = co_await (*client)->StreamConn(a, netip::SocksAddr::Parse("example.com:443"),
                                               /*early=*/true);  // nothing is written
    if (!conn) std::abort();
    std::vector<uint8_t> buf(read_size);
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      if (*n == 0 || *n > buf.size()) std::abort();
      total += *n;
    }
    ended = true;
  });
  io.run();
  if (!ended || total > wire.size() - (header > wire.size() ? 0 : header)) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
