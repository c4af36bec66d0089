// Replaces the running engine executable with the newest published build of a channel: the
// version file names the latest version, the package for this platform is downloaded, its
// signature is checked against the engine's update signing key, its executable is unpacked, the
// running executable is moved into a backup folder and the new one is put in its place (copied to
// a temporary file beside it and renamed). Nothing is restarted here.
#pragma once

#include <mutex>
#include <string>

#include "common/errors/error.h"
#include "component/updater/fetch.h"

namespace orvane::component::updater {

// Default release addresses; the composition root may set others.
inline constexpr const char* kDefaultReleaseBase =
    "https://downloads.velora.invalid/engine/release/";
inline constexpr const char* kDefaultAlphaBase = "https://downloads.velora.invalid/engine/alpha/";
// Packages of this size or more are refused.
inline constexpr uint64_t kMaxPackageSize = uint64_t{32} << 20;

class CoreUpdater {
 public:
  struct Options {
    Fetch fetch;
    std::string release_base = kDefaultReleaseBase;
    std::string alpha_base = kDefaultAlphaBase;
    // The built-in version, and the platform's asset base name ("orvane-<os>-<arch>-<level>").
    std::string version = "1.10.0";
    std::string asset_base = "orvane-windows-amd64-v1";
    // The Ed25519 public key (32 raw bytes) whose signature "<package address>.sig" (64 raw bytes)
    // every package must carry. Empty: no update is installed.
    std::string signing_key;
  };
  explicit CoreUpdater(Options options) : options_(std::move(options)) {}

  // Replaces current_exe. channel: "alpha" or "release" in any case; other values choose by the
  // built-in version. force: download even when the versions are equal.
  Status Update(const std::string& current_exe, const std::string& channel, bool force);

  // The base address the channel selects.
  std::string ChannelBase(const std::string& channel) const;

 private:
  Status UpdateLocked(const std::string& current_exe, const std::string& channel, bool force);

  Options options_;
  std::mutex mu_;
};

// Whether signature is a valid Ed25519 signature of data by public_key (32 raw bytes).
bool VerifyEd25519(const std::string& public_key, std::string_view data,
                   std::string_view signature);

}  // namespace orvane::component::updater
