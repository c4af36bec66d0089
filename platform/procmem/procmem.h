// Memory counters of a process: resident size and committed private memory. On Windows these are
// the process memory counters; on Linux they are read from /proc/<pid>/status (VmRSS and, for the
// committed private memory, VmData + VmStk).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/error.h"

namespace velora::platform {

struct ProcessMemory {
  uint64_t rss = 0;  // bytes
  uint64_t vms = 0;  // bytes
};

class ProcMem {
 public:
  virtual ~ProcMem() = default;
  virtual orvane::Result<ProcessMemory> Get(int32_t pid) = 0;
};

// Reads /proc under root (default "/proc").
std::unique_ptr<ProcMem> NewLinuxProcMem(std::string root = "/proc");

// A fake for tests: answers the stored record or the stored error.
class FakeProcMem final : public ProcMem {
 public:
  orvane::Result<ProcessMemory> Get(int32_t pid) override {
    last_pid = pid;
    if (err) return orvane::Fail(err);
    return mem;
  }
  ProcessMemory mem;
  orvane::Error err;
  int32_t last_pid = 0;
};

// Parses the text of a /proc/<pid>/status file.
orvane::Result<ProcessMemory> ParseProcStatus(std::string_view text);

}  // namespace velora::platform
