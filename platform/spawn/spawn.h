// Running a helper program of the desktop (systemctl, gsettings, …) without a shell, so that no
// argument can change what runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace velora::platform {

struct ProgramResult {
  int code = 0;        // exit status, or 128 + the signal that ended it
  std::string output;  // standard output, without trailing line breaks
};

// Runs args[0] (looked up on PATH) with the process's environment; standard error is discarded.
orvane::Result<ProgramResult> RunProgram(const std::vector<std::string>& args);

}  // namespace velora::platform
