// The start of a bench that runs the built programs: line-buffered output, the open-file limit
// raised to its hard limit (a bench holds thousands of connections), and VELORA_BIN_DIR pointed at
// build/bin unless it is set already.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace velora::bench {

inline void PrepareForThePrograms() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (const char* dir = std::getenv("VELORA_BIN_DIR"); !dir || !*dir) {
    // The programs are built into build/bin, beside the preset's folder that holds bench/.
    const std::filesystem::path bin =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
        "bin";
    if (std::filesystem::exists(bin / "VeloraCore")) ::setenv("VELORA_BIN_DIR", bin.c_str(), 1);
  }
}

}  // namespace velora::bench
