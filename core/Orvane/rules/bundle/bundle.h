// The rule-set bundle: a 7z archive "BundleVBX.7z" in the engine home directory from which a rule
// provider can take its rule set when its own file cannot be read on the first load. Every open
// reads the archive anew; a returned file owns its archive until it is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "constant/path/path.h"
#include "common/errors/error.h"

namespace orvane::rules::bundle {

struct FileInfo {
  std::string name;
  int64_t size = 0;
  std::chrono::system_clock::time_point mod_time;
};

// One archive entry opened for reading, together with its archive.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Bytes read into buf; 0 at the end of the entry.
  Result<size_t> Read(std::span<uint8_t> buf);
  const FileInfo& Stat() const { return info_; }
  // Closes the entry, then the archive; both failures are reported, entry first.
  Status Close();

 private:
  friend Result<std::unique_ptr<File>> Open(const constant::path::RecordPtr& paths,
                                            const std::string& name);
  File() = default;
  void* archive_ = nullptr;  // struct archive*
  FileInfo info_;
  bool closed_ = false;
};
using FilePtr = std::unique_ptr<File>;

using BundleFile = std::function<Result<FilePtr>()>;

// No opener for an empty name; otherwise an opener of that entry of the bundle in the home
// directory of paths.
BundleFile MakeBundleFile(constant::path::RecordPtr paths, const std::string& path_in_bundle);

// Opens the entry (slash-separated, relative to the archive's root) of the bundle in the home
// directory of paths.
Result<FilePtr> Open(const constant::path::RecordPtr& paths, const std::string& name);

}  // namespace orvane::rules::bundle
