// The node's state store on disk: one directory, objects named by '/'-separated relative paths.
//
// A write never leaves a half-written object behind, even when the process dies in the middle:
// the data goes to a temporary file beside the object, is flushed to disk, and then renamed over
// the object (and the directory is flushed so the rename itself survives). A crash leaves the old
// object whole, and at worst a stray temporary file whose name starts with ".tmp-".
#pragma once

#include <functional>
#include <string>

#include "adapter/outbound/zerotier/node.h"

namespace orvane::adapter::outbound::zerotier {

class StateFS final : public StateStore {
 public:
  // outbound: the outbound's name, for logs.
  StateFS(std::string directory, std::string outbound)
      : directory_(std::move(directory)), outbound_(std::move(outbound)) {}

  Result<std::vector<uint8_t>> Read(const std::string& name) override;
  // Parent directories are made with permission bits 0700; the object gets perm.
  Status WriteFile(const std::string& name, std::span<const uint8_t> data, unsigned perm) override;
  Status Remove(const std::string& name) override;

  // Where an object lives; an error for a name that is absolute, empty, holds a backslash or an
  // empty, "." or ".." element.
  Result<std::string> PathOf(const std::string& name) const;

  // Test seam: called after each piece of the temporary file is written, with the bytes written
  // so far; an error aborts the write.
  std::function<Status(size_t)> after_piece;

 private:
  Status WriteAtomically(const std::string& path, std::span<const uint8_t> data, unsigned perm);

  std::string directory_;
  std::string outbound_;
};

}  // namespace orvane::adapter::outbound::zerotier
