#include "transport/ssh/wire.h"

namespace orvane::transport::ssh {

Writer& Writer::U32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
  return *this;
}

Writer& Writer::String(std::span<const uint8_t> s) {
  U32(static_cast<uint32_t>(s.size()));
  return Raw(s);
}

Writer& Writer::String(std::string_view s) { return String(AsBytes(s)); }

Writer& Writer::Mpint(std::span<const uint8_t> m) {
  while (!m.empty() && m.front() == 0) m = m.subspan(1);
  const bool pad = !m.empty() && (m.front() & 0x80);
  U32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) b_.push_back(0);
  return Raw(m);
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return String(joined);
}

Writer& Writer::Raw(std::span<const uint8_t> s) {
  b_.insert(b_.end(), s.begin(), s.end());
  return *this;
}

std::span<const uint8_t> Reader::Raw(size_t n) {
  if (!ok_ || b_.size() < n) {
    ok_ = false;
    b_ = {};
    return {};
  }
  auto r = b_.first(n);
  b_ = b_.subspan(n);
  return r;
}

uint8_t Reader::U8() {
  auto r = Raw(1);
  return r.empty() ? 0 : r[0];
}

uint32_t Reader::U32() {
  auto r = Raw(4);
  if (r.empty()) return 0;
  return (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
}

uint64_t Reader::U64() {
  const uint64_t hi = U32();
  return (hi << 32) | U32();
}

std::span<const uint8_t> Reader::String() {
  const uint32_t n = U32();
  return Raw(n);
}

std::string_view Reader::Text() { return AsText(String()); }

std::span<const uint8_t> Reader::Mpint() {
  auto m = String();
  if (!m.empty() && (m.front() & 0x80)) {
    ok_ = false;
    return {};
  }
  while (!m.empty() && m.front() == 0) m = m.subspan(1);
  return m;
}

std::vector<std::string> Reader::NameList() {
  std::vector<std::string> out;
  std::string_view s = Text();
  while (!s.empty()) {
    const size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

std::span<const uint8_t> Reader::Rest() { return Raw(b_.size()); }

}  // namespace orvane::transport::ssh
