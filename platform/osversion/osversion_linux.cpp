/*
 * Answers the version query by passing the release text of uname to ParseRelease, which reads up
 * to three dotted numbers and leaves absent ones at 0.
 */
#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

#include "platform/osversion/osversion.h"

namespace velora::platform {
namespace {

class SystemOsVersion final : public OsVersion {
 public:
  orvane::Result<OsVersionInfo> Query() const override {
    struct utsname u {};
    if (uname(&u) != 0) {
      return orvane::Fail(orvane::Error::FromCode(std::error_code(errno, std::system_category())));
    }
    return ParseRelease(u.release);
  }
};

}  // namespace

std::unique_ptr<OsVersion> NewSystemOsVersion() { return std::make_unique<SystemOsVersion>(); }

orvane::Result<OsVersionInfo> ParseRelease(std::string_view release) {
  uint32_t fields[3] = {0, 0, 0};
  size_t i = 0;
  for (int f = 0; f < 3; ++f) {
    size_t start = i;
    uint64_t v = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(release[i] - '0');
      // Checked after each digit, so v stays far below the 64-bit limit however long the number
      // is.
      if (v > UINT32_MAX) return orvane::Fail("invalid os release: " + std::string(release));
      ++i;
    }
    // A field without digits is an error only in first place: "6.x" stops here with 6.0.0, while
    // "linux" fails.
    if (i == start) {
      if (f == 0) return orvane::Fail("invalid os release: " + std::string(release));
      break;
    }
    fields[f] = static_cast<uint32_t>(v);
    // In "6.1.0-18-amd64" the dash after the third field ends the reading.
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return OsVersionInfo{fields[0], fields[1], fields[2]};
}

}  // namespace velora::platform
