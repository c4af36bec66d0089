// XHTTP settings shared by the client and the server: the settings record with its keys and
// defaults, the integer ranges most numeric settings use ("a-b", drawn anew for every use), the
// normalised readers with their validation, the effective mode, the path prefix and the generator
// of session identifiers. Pure computation; nothing here is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"

namespace orvane::transport::xhttp {

struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // One integer drawn uniformly from [Min, Max] (non-cryptographic generator).
  int64_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// Parses text ("n" or "a-b", white space allowed around the numbers), or def when text is empty
// after trimming.
Result<Range> ParseRange(std::string_view text, std::string_view def);

struct ReuseConfig {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
};

struct ManagerRanges {
  Range maxConcurrency, maxConnections;
};
struct EntryRanges {
  Range cMaxReuseTimes, hMaxRequestTimes, hMaxReusableSecs;
};
// A missing record gives all zeros.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* r);
Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* r);

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SessionTable;
  std::string SessionLength;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::shared_ptr<const ReuseConfig> Reuse;
  std::shared_ptr<const Config> DownloadConfig;

  std::string NormalizedMode() const;
  std::string EffectiveMode(bool reality) const;
  std::string NormalizedPath() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedUplinkDataPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;
  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  // A generator of session identifiers (one new identifier per call).
  Result<std::function<std::string()>> GetGenerateSessionID() const;
};

// The named session alphabets ("hex", "Base62", ...), or null.
const std::string* NamedAlphabet(std::string_view name);

// Thread-local non-cryptographic generator: a uniform integer in [0, n) and a real in [0, 1).
uint64_t RandBelow(uint64_t n);
double RandReal();

}  // namespace orvane::transport::xhttp
