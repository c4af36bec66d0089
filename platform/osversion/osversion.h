// The running operating system's version, as the engine asks Windows for it.
//
// The engine takes decisions from the Windows version and build number (TCP fast open, keep-alive
// options, certificate and TUN behaviour). On Linux the same question is answered from the running
// kernel's release ("6.1.0-18-amd64" gives major 6, minor 1, build 0), so callers always get an
// answer from the real system. Tests use FakeOsVersion.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/errors/error.h"

namespace velora::platform {

struct OsVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  friend bool operator==(const OsVersionInfo&, const OsVersionInfo&) = default;
};

class OsVersion {
 public:
  virtual ~OsVersion() = default;
  virtual orvane::Result<OsVersionInfo> Query() const = 0;
};

// The running system's version (uname on Linux).
std::unique_ptr<OsVersion> NewSystemOsVersion();

// Reads a kernel release text: leading decimal fields separated by dots, anything after the first
// field that is not a number ends the reading. Fails when not even the major number is present.
orvane::Result<OsVersionInfo> ParseRelease(std::string_view release);

class FakeOsVersion final : public OsVersion {
 public:
  explicit FakeOsVersion(orvane::Result<OsVersionInfo> answer) : answer_(std::move(answer)) {}
  orvane::Result<OsVersionInfo> Query() const override { return answer_; }

 private:
  orvane::Result<OsVersionInfo> answer_;
};

}  // namespace velora::platform
