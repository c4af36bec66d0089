// Rule-set content in its three forms: yaml (a document with a `payload` list, read one line at
// a time), text (one entry per line) and vbx (a Zstandard-compressed binary form of a finished
// domain or IP set). The readers fill a strategy; a reader's error leaves the strategy half
// filled, and the caller drops it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "constant/provider/provider.h"
#include "rules/provider/strategy.h"

namespace orvane::rules::provider {

using constant::provider::RuleFormat;

// The decompressed size a VBX file may have; a file that inflates beyond it is refused.
inline constexpr size_t kVbxDecompressLimit = size_t{512} << 20;

// Reset, then the entries of bytes in the format, then FinishInsert (not for vbx, whose set is
// already final).
Status RulesParse(std::span<const uint8_t> bytes, RuleStrategy& strategy, RuleFormat format,
                  size_t vbx_limit = kVbxDecompressLimit);
// Reset, every non-empty entry as it is, FinishInsert.
void RulesParseInline(const std::vector<std::string>& entries, RuleStrategy& strategy);
Status RulesVbxParse(std::span<const uint8_t> bytes, RuleStrategy& strategy,
                     size_t limit = kVbxDecompressLimit);

// The decompressed VBX form of a finished strategy (magic, version, behaviour, count, no extra
// data, the set), and the same compressed as one Zstandard frame.
Result<std::vector<uint8_t>> EncodeVbx(const VbxStrategy& strategy,
                                       std::span<const uint8_t> extra = {});
Result<std::vector<uint8_t>> CompressVbx(std::span<const uint8_t> plain, int level = 3);

}  // namespace orvane::rules::provider
