/*
 * Joins the home directory with a list file's name and reads that file into one string, turning
 * stream failures into Result errors.
 */
#include "component/geodata/router/loader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>


namespace orvane::component::geodata::router {

std::string GeoFilePath(const std::string& home_dir, const std::string& filename) {
  // Normalising is textual: "/srv/geo/" with "a.dat" is joined with two slashes and comes back as
  // "/srv/geo/a.dat".
  std::filesystem::path p(home_dir + "/" + filename);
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
