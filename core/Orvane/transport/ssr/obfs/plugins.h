// The creators of the obfs plugins (registry entries).
#pragma once

#include "transport/ssr/obfs/obfs.h"

namespace orvane::transport::ssr::obfs {

ObfsPtr NewHTTPObfs(Base b, bool post);
ObfsPtr NewRandomHead(Base b);
ObfsPtr NewTLS12Ticket(Base b);

// Copies as much of src as fits into dst and returns the count.
inline size_t CopyOut(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = std::min(dst.size(), src.size());
  std::copy_n(src.begin(), n, dst.begin());
  return n;
}

}  // namespace orvane::transport::ssr::obfs
