// Whole reads and writes on a blocking descriptor, for the benches' own clients and control pipes.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace benchio {

// Reads exactly n bytes; false at the end of the stream or on an error.
inline bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes all n bytes; false on an error.
inline bool WriteFull(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace benchio
