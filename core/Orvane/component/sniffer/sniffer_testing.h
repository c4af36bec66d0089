// Builders of ClientHello messages and TLS records for the sniffer tests. Test-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::component::sniffer::testing {

struct Ext {
  uint16_t type;
  std::vector<uint8_t> body;
};

inline void Put16(std::vector<uint8_t>& v, size_t n) {
  v.push_back(static_cast<uint8_t>(n >> 8));
  v.push_back(static_cast<uint8_t>(n));
}

// A server name extension with one entry of the given name type.
inline Ext Sni(std::string_view name, uint8_t name_type = 0) {
  Ext e{0, {}};
  Put16(e.body, name.size() + 3);
  e.body.push_back(name_type);
  Put16(e.body, name.size());
  e.body.insert(e.body.end(), name.begin(), name.end());
  return e;
}

// A ClientHello handshake message (type and 24-bit length included). With no_extensions the
// extensions block is left out entirely.
inline std::vector<uint8_t> ClientHello(const std::vector<Ext>& exts, bool no_extensions = false) {
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 0xab);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0xcd);  // session id
  Put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {1, 0});  // compression: null
  if (!no_extensions) {
    std::vector<uint8_t> x;
    for (const auto& e : exts) {
      Put16(x, e.type);
      Put16(x, e.body.size());
      x.insert(x.end(), e.body.begin(), e.body.end());
    }
    Put16(body, x.size());
    body.insert(body.end(), x.begin(), x.end());
  }
  std::vector<uint8_t> msg = {1, static_cast<uint8_t>(body.size() >> 16),
                              static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The handshake bytes cut into records of at most `fragment` bytes each.
inline std::vector<uint8_t> Records(const std::vector<uint8_t>& hs, size_t fragment = 16384) {
  std::vector<uint8_t> out;
  for (size_t off = 0; off < hs.size(); off += fragment) {
    size_t n = std::min(fragment, hs.size() - off);
    out.insert(out.end(), {22, 3, 1});
    Put16(out, n);
    out.insert(out.end(), hs.begin() + static_cast<long>(off),
               hs.begin() + static_cast<long>(off + n));
  }
  return out;
}

// A padding extension that makes a hello long.
inline Ext Padding(size_t n) { return Ext{21, std::vector<uint8_t>(n, 0)}; }

}  // namespace orvane::component::sniffer::testing
