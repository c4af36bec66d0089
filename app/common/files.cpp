/*
 * Saves, swaps and loads whole files through POSIX calls and streams, returning failures as errors
 * that name a path. Both ways of replacing a file end in a rename and then a sync of the folder,
 * so a reader finds either the old content or the new. Once the temporary file exists, each
 * failure removes it.
 */
#include "app/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velora::common {

namespace fs = std::filesystem;
using orvane::Error;
using orvane::Fail;

namespace {

// Reads errno, so it must run before a close or unlink can overwrite it.
Error sysError(const std::string& what, const std::string& path) {
  return Error::New(what + " " + path + ": " + std::strerror(errno));
}

// Best effort: a folder that can't be opened or synced doesn't fail the call, as the rename has
// already happened. An empty path, the parent of a bare file name, means the current folder.
void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

orvane::Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return Fail(
          Error::New("create folder " + target.parent_path().string() + ": " + ec.message()));
  }
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(sysError("create temporary file for", path));
  auto fail = [&](const std::string& what) {
    Error err = sysError(what, path);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(err);
  };
  // mkostemp creates the file as 0600; fchmod sets the exact mode, unaffected by the umask, before
  // any byte is written.
  if (::fchmod(fd, mode) != 0) return fail("set mode of");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on incomplete
  // content.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error err = sysError("close", path);
    ::unlink(tmpl.c_str());
    return Fail(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename over", path);
    ::unlink(tmpl.c_str());
    return Fail(err);
  }
  syncFolder(target.parent_path());
  return {};
}

orvane::Status replaceFile(const std::string& from, const std::string& path) {
  if (::rename(from.c_str(), path.c_str()) != 0) return Fail(sysError("rename over", path));
  syncFolder(fs::path(path).parent_path());
  return {};
}

orvane::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(sysError("open", path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(sysError("read", path));
  return out.str();
}

}  // namespace velora::common
