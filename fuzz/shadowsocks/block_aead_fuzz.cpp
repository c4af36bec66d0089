// The AEADs written here over block ciphers (LEA-GCM, Deoxys-II, AEZ) open what a peer sends;
// each has a fast path (carry-less multiply, AES-NI) and a portable one. Checks, per input:
// opening the peer's bytes ends without a crash, and both paths agree on whether they open and
// on what comes out; a message sealed by the fast path equals the portable path's seal, opens
// back exactly, and with one byte changed opens on neither path.
//
// Input: an algorithm byte, a split byte (how much of the rest is associated data), a damage
// position byte, then the bytes: used as the peer's message and as the plaintext to seal.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/shadowsocks/shadowaead/aez.h"
#include "transport/shadowsocks/shadowaead/deoxys.h"
#include "transport/shadowsocks/shadowaead/ghash.h"
#include "transport/shadowsocks/shadowaead/lea.h"

using namespace orvane;
namespace sa = transport::shadowsocks::shadowaead;
using Bytes = std::vector<uint8_t>;

namespace {

struct Pair {
  crypto::aead::AeadPtr fast, portable;
};

Pair Make(unsigned alg) {
  Bytes key(alg == 4 ? 48 : alg == 1 ? 24 : 32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 29 + alg);
  switch (alg) {
    case 0:
    case 1:
    case 2: {
      const size_t klen = alg == 0 ? 16 : key.size();
      auto a = sa::Lea::New(std::span(key).first(klen));
      auto b = sa::Lea::New(std::span(key).first(klen));
      if (!a || !b) std::abort();
      return {sa::NewGcm(std::move(*a), true), sa::NewGcm(std::move(*b), false)};
    }
    case 3:
      return {std::move(*sa::NewDeoxysII(key, true)), std::move(*sa::NewDeoxysII(key, false))};
    default:
      return {std::move(*sa::NewAez(key, true)), std::move(*sa::NewAez(key, false))};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned alg = data[0] % 5;
  std::span<const uint8_t> rest(data + 3, size - 3);
  const size_t ad_len = rest.empty() ? 0 : data[1] % (rest.size() + 1);
  const auto ad = rest.first(ad_len);
  const auto body = rest.subspan(ad_len);
  auto [fast, portable] = Make(alg);
  const uint8_t nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // The peer's bytes as a sealed message.
  Bytes a(body.size()), b(body.size());
  auto ra = fast->Open(nonce, body, a.data(), ad);
  auto rb = portable->Open(nonce, body, b.data(), ad);
  if (bool(ra) != bool(rb)) std::abort();
  if (ra && (*ra != *rb || !std::equal(a.begin(), a.begin() + *ra, b.begin()))) std::abort();
  if (ra && *ra + fast->Overhead() != body.size()) std::abort();

  // The bytes as a plaintext.
  Bytes sa_(body.size() + 16), sb(body.size() + 16);
  auto wa = fast->Seal(nonce, body, sa_.data(), ad);
  auto wb = portable->Seal(nonce, body, sb.data(), ad);
  if (!wa || !wb || sa_ != sb) std::abort();
  Bytes back(body.size());
  auto o = fast->Open(nonce, sa_, back.data(), ad);
  if (!o || *o != body.size() || !std::equal(body.begin(), body.end(), back.begin())) std::abort();
  sa_[data[2] % sa_.size()] ^= 0x40;
  if (fast->Open(nonce, sa_, back.data(), ad) || portable->Open(nonce, sa_, back.data(), ad)) {
    std::abort();
  }
  return 0;
}
