#include "constant/features/features.h"

namespace orvane::constant::features {
namespace {

// The compiler's target macros are this program's build record.
std::string Amd64Level() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
  return "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  return "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__) && defined(__SSSE3__)
  return "v2";
#else
  return "v1";
#endif
#else
  return "";
#endif
}

std::string ArmVersion() {
#if defined(__arm__) && defined(__ARM_ARCH)
  return std::to_string(__ARM_ARCH);
#else
  return "";
#endif
}

std::string MipsFloat() {
#if defined(__mips__)
#if defined(__mips_soft_float)
  return "softfloat";
#else
  return "hardfloat";
#endif
#else
  return "";
#endif
}

}  // namespace

Facts Load(const velora::platform::OsVersion& os) {
  Facts f;
  f.build_arm_version = ArmVersion();
  f.build_mips_float = MipsFloat();
  f.build_amd64_level = Amd64Level();
  if (auto v = os.Query()) {
    f.windows_major_version = v->major;
    f.windows_minor_version = v->minor;
    f.windows_build_number = v->build;
  }
  return f;
}

const Facts& Get() {
  static const Facts facts = Load(*velora::platform::NewSystemOsVersion());
  return facts;
}

}  // namespace orvane::constant::features
