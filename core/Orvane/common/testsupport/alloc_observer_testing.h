// Every operator new of a test binary goes through malloc and is first shown (the size asked for)
// to the observer, when one is installed. Include this in exactly one source file of the binary:
// it replaces the global allocation operators.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvane::testsupport {
using AllocObserver = void (*)(std::size_t);
inline std::atomic<AllocObserver> alloc_observer{nullptr};
}  // namespace orvane::testsupport

void* operator new(std::size_t n) {
  if (auto observe = orvane::testsupport::alloc_observer.load(std::memory_order_relaxed)) observe(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
