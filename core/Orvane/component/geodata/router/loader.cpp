#include "component/geodata/router/loader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "constant/path/path.h"

namespace orvane::component::geodata::router {

std::string GeoFilePath(const std::string& filename) {
  std::filesystem::path p(constant::path::Path().HomeDir() + "/" + filename);
  return p.lexically_normal().string();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: %s", path, std::strerror(errno)));
  return ss.str();
}

}  // namespace orvane::component::geodata::router
