// The AnyTLS padding scheme: which record sizes the first packets of a client carrier are cut and
// padded to. Packet 0 is the client's authentication preamble, packets 1, 2, ... the successive
// writes of one session to its carrier; packets from `stop` on are sent as they are.
//
// The scheme is a key-and-value text (StringMap): "stop=<n>" and one line per packet number with
// comma-separated items, each a range "min-max" (a size drawn from min up to max - 1; equal numbers
// give exactly that size) or "c" (end the packet here when its payload is used up).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::transport::anytls {

// A key-and-value text: lines "key=value" joined by a line feed. Decoding splits each line at its
// first "=", skips lines without one, keeps the last value of a repeated key and trims nothing.
using StringMap = std::map<std::string, std::string, std::less<>>;
StringMap StringMapFromBytes(std::string_view b);
std::string StringMapToBytes(const StringMap& m);

// The check mark of a size list.
inline constexpr int64_t kCheckMark = -1;
// The largest record size a scheme may ask for: a padding frame of that size still fits its
// 16-bit length field together with its 7-byte head.
inline constexpr int64_t kMaxRecordSize = 65535 - 7;

// The default scheme (137 bytes).
std::string_view DefaultPaddingScheme();

class PaddingFactory {
 public:
  // None when the text is not a valid scheme: no entry, "stop" missing, not a number or negative,
  // or an item that could yield a size above kMaxRecordSize.
  static std::shared_ptr<const PaddingFactory> New(std::string_view raw);

  // The record sizes of packet n: the items of its line in order, check marks as kCheckMark,
  // skipped items left out; empty when the scheme has no line for n. Each call draws anew.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t n) const;

  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  // MD5 of RawScheme in lower-case hexadecimal.
  const std::string& Md5() const { return md5_; }

 private:
  PaddingFactory() = default;
  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// The scheme a client (all its sessions) or a server listener (all its connections) uses now.
// Readers take the current factory once per step and keep it for that step.
class PaddingHolder {
 public:
  PaddingFactoryPtr Load() const {
    std::lock_guard lk(mu_);
    return f_;
  }
  void Store(PaddingFactoryPtr f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  PaddingFactoryPtr f_;
};
using PaddingHolderPtr = std::shared_ptr<PaddingHolder>;

// Installs the scheme raw into h; false (h unchanged) when raw is not a valid scheme.
bool UpdatePaddingScheme(std::string_view raw, PaddingHolder& h);

// Lower-case hexadecimal MD5 of b.
std::string Md5Hex(std::span<const uint8_t> b);

}  // namespace orvane::transport::anytls
