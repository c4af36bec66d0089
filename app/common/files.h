// Whole-file writes that never leave a half-written file behind: the bytes go to a temporary file
// beside the target, are flushed to disk and then renamed over it. Files that may hold
// credentials (the engine configuration, the preferences) are readable by their owner only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace velora::common {

// Creates the parent folders, writes bytes to a fresh temporary file in the same folder with the
// given mode, fsyncs it, renames it over path and fsyncs the folder. On failure the old file stays.
orvane::Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Replaces path by the file at from (same file system) in one rename; the folder is fsynced.
orvane::Status replaceFile(const std::string& from, const std::string& path);

// The whole file; an error names the path.
orvane::Result<std::string> readFile(const std::string& path);

}  // namespace velora::common
