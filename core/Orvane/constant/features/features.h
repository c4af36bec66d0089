// Facts about this build and the running system, read once at start and then only read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/osversion/osversion.h"

namespace orvane::constant::features {

struct Facts {
  // The build's target settings: ARM version and MIPS float mode (empty where they do not apply)
  // and the x86-64 micro-architecture level ("v1" for a baseline x86-64 build).
  std::string build_arm_version;
  std::string build_mips_float;
  std::string build_amd64_level;
  // The running system's version; zero when it could not be asked.
  uint32_t windows_major_version = 0;
  uint32_t windows_minor_version = 0;
  uint32_t windows_build_number = 0;
};

// Load reads the build settings and asks `os` for the version.
Facts Load(const velora::platform::OsVersion& os);

// The process-wide facts, loaded from the running system on first use.
const Facts& Get();

inline const std::string& BuildArmVersion() { return Get().build_arm_version; }
inline const std::string& BuildMipsFloat() { return Get().build_mips_float; }
inline const std::string& BuildAmd64Level() { return Get().build_amd64_level; }
inline uint32_t WindowsMajorVersion() { return Get().windows_major_version; }
inline uint32_t WindowsBuildNumber() { return Get().windows_build_number; }

}  // namespace orvane::constant::features
