// How much memory a process uses.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/error.h"
#include "platform/procmem/procmem.h"

namespace orvane::component::memory {

struct MemoryInfoStat {
  uint64_t rss = 0;  // resident size in bytes
  uint64_t vms = 0;  // committed private memory in bytes
  // {"rss":N,"vms":N}
  std::string MarshalJSON() const;
};

// Reads the counters of process pid through source (the platform's reader by default). Errors
// come back unchanged.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid, velora::platform::ProcMem* source = nullptr);

}  // namespace orvane::component::memory
