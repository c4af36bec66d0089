// What a geo-data loader implementation offers: one named entry of a GeoIP or GeoSite list file,
// from a file in the engine home directory or from bytes already read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "component/geodata/router/config.h"

namespace orvane::component::geodata::router {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> data,
                                                  const std::string& code) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename,
                                                 const std::string& code) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> data,
                                                      const std::string& list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename,
                                                     const std::string& list) = 0;
};
using LoaderImplementationPtr = std::unique_ptr<LoaderImplementation>;

// A home directory joined with a bare file name, "/" as separator, cleaned.
std::string GeoFilePath(const std::string& home_dir, const std::string& filename);

// Reads a whole file; the error carries the system's text.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace orvane::component::geodata::router
