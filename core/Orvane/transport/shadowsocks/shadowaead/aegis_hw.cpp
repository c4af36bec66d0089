// The AES-NI instantiation of the AEGIS algorithms; this file alone is built with -maes.
#include "transport/shadowsocks/shadowaead/aegis_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <wmmintrin.h>

namespace orvane::transport::shadowsocks::shadowaead::aegis_impl {
namespace {
struct NiOps {
  using B = __m128i;
  static inline B Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const B*>(p)); }
  static inline void Store(uint8_t* p, B v) { _mm_storeu_si128(reinterpret_cast<B*>(p), v); }
  static inline B Xor(B a, B b) { return _mm_xor_si128(a, b); }
  static inline B And(B a, B b) { return _mm_and_si128(a, b); }
  static inline B Round(B in, B rk) { return _mm_aesenc_si128(in, rk); }
};

constexpr Impl kNi = MakeImpl<NiOps>();
}  // namespace

const Impl& Hardware() { return kNi; }

}  // namespace orvane::transport::shadowsocks::shadowaead::aegis_impl
#else
namespace orvane::transport::shadowsocks::shadowaead::aegis_impl {
// No AES-NI on this architecture: never picked (AegisHardware() is false).
constexpr Impl kNone{};
const Impl& Hardware() { return kNone; }
}  // namespace orvane::transport::shadowsocks::shadowaead::aegis_impl
#endif
