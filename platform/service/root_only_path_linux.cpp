#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/service/service.h"

namespace velora::platform::service {

namespace {

// What makes one part of the path unsafe, or "" when it is safe.
std::string Unsafe(const std::string& part, bool leaf) {
  struct stat st;
  if (::lstat(part.c_str(), &st) != 0) return part + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return part + " is a symbolic link";
  if (leaf && !S_ISREG(st.st_mode)) return part + " is not a regular file";
  if (!leaf && !S_ISDIR(st.st_mode)) return part + " is not a folder";
  if (st.st_uid != 0) return fmt::format("{} is owned by user {}, not by root", part, st.st_uid);
  // Sticky or not: in a folder that others can write, any of them can make a name that is not
  // there (yet, or any more), so the path could come to name their file.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return part + " can be changed by users other than root";
  }
  return "";
}

}  // namespace

Status CheckRootOnlyPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return orvane::Fail(path + " is not an absolute path");
  if (auto why = Unsafe(path, true); !why.empty()) return orvane::Fail(why);
  for (size_t end = path.rfind('/'); end != std::string::npos; end = path.rfind('/', end - 1)) {
    const std::string folder = end == 0 ? "/" : path.substr(0, end);
    if (auto why = Unsafe(folder, false); !why.empty()) return orvane::Fail(why);
    if (end == 0) break;
  }
  return orvane::Ok();
}

}  // namespace velora::platform::service
