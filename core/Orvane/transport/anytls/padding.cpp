#include "transport/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <stdexcept>

#include "common/bytes/hex.h"

namespace orvane::transport::anytls {

namespace {

constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// A decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Uniform in [0, n), n > 0, from the system's secure source.
uint64_t SecureUniform(uint64_t n) {
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      throw std::runtime_error("anytls padding: no secure random bytes");
    }
    if (r < limit) return r % n;
  }
}

struct Item {
  bool check = false;
  int64_t min = 0, max = 0;
};

// One item of a packet line, or none when it is skipped.
std::optional<Item> ParseItem(std::string_view it) {
  auto parts = Split(it, '-');
  if (parts.size() == 2) {
    auto a = ParseInt(parts[0]);
    auto b = ParseInt(parts[1]);
    if (!a || !b) return std::nullopt;
    Item r{.min = std::min(*a, *b), .max = std::max(*a, *b)};
    if (r.min <= 0) return std::nullopt;
    return r;
  }
  if (it == "c") return Item{.check = true};
  return std::nullopt;
}

}  // namespace

StringMap StringMapFromBytes(std::string_view b) {
  StringMap m;
  for (auto line : Split(b, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return m;
}

std::string StringMapToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string_view DefaultPaddingScheme() { return kDefaultScheme; }

std::string Md5Hex(std::span<const uint8_t> b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
  return bytes::HexEncode(std::span<const uint8_t>(d, n));
}

PaddingFactoryPtr PaddingFactory::New(std::string_view raw) {
  auto f = std::shared_ptr<PaddingFactory>(new PaddingFactory());
  f->raw_ = std::string(raw);
  f->md5_ = Md5Hex({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  f->scheme_ = StringMapFromBytes(raw);
  if (f->scheme_.empty()) return nullptr;
  auto it = f->scheme_.find("stop");
  if (it == f->scheme_.end()) return nullptr;
  auto stop = ParseInt(it->second);
  // A negative or oversized stop would wrap into an unrelated packet count.
  if (!stop || *stop < 0 || *stop > std::numeric_limits<uint32_t>::max()) return nullptr;
  f->stop_ = static_cast<uint32_t>(*stop);
  // Every size a shaped packet can draw must fit one frame.
  for (const auto& [key, line] : f->scheme_) {
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (ec != std::errc() || p != key.data() + key.size() || std::to_string(n) != key) continue;
    if (n >= f->stop_) continue;
    for (auto item : Split(line, ',')) {
      auto r = ParseItem(item);
      if (!r || r->check) continue;
      const int64_t largest = r->min == r->max ? r->min : r->max - 1;
      if (largest > kMaxRecordSize) return nullptr;
    }
  }
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t n) const {
  std::vector<int64_t> out;
  auto it = scheme_.find(std::to_string(n));
  if (it == scheme_.end()) return out;
  for (auto item : Split(it->second, ',')) {
    auto r = ParseItem(item);
    if (!r) continue;
    if (r->check) {
      out.push_back(kCheckMark);
    } else if (r->min == r->max) {
      out.push_back(r->min);
    } else {
      out.push_back(r->min + static_cast<int64_t>(SecureUniform(static_cast<uint64_t>(r->max - r->min))));
    }
  }
  return out;
}

bool UpdatePaddingScheme(std::string_view raw, PaddingHolder& h) {
  auto f = PaddingFactory::New(raw);
  if (!f) return false;
  h.Store(std::move(f));
  return true;
}

}  // namespace orvane::transport::anytls
