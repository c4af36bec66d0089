/*
 * Maps object names to files under one directory and reads, replaces and removes them. The public
 * operations pass each name through PathOf first, so a rejected name never reaches the file
 * system. WriteFile creates missing parents and then calls WriteAtomically, which needs the parent
 * directory to exist. Only WriteFile logs its failures as well as returning them.
 */
#include "adapter/outbound/zerotier/state_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"

namespace orvane::adapter::outbound::zerotier {

namespace fs = std::filesystem;

namespace {

Error Sys(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         Errorf("%s %s: %s", op, path, std::strerror(err)).Text());
}

// A negative value means nothing is owned, so the result of a failed open can be wrapped before it
// is checked.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> StateFS::PathOf(const std::string& name) const {
  bool bad = name.empty() || name.front() == '/' || name.find('\\') != std::string::npos;
  // The bound is start <= size so that a trailing slash is caught: for "a/" start becomes 2, equal
  // to the size, and the last element is empty.
  for (size_t start = 0; !bad && start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") bad = true;
    start = end + 1;
  }
  if (bad) return Fail(Errorf("invalid ZeroTier state object name %q", name));
  return (fs::path(directory_) / fs::path(name).make_preferred()).string();
}

Result<std::vector<uint8_t>> StateFS::Read(const std::string& name) {
  auto path = PathOf(name);
  if (!path) return Fail(path.error());
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Sys("open", *path, errno));
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    // Short reads are appended as they come. An empty file gives an empty vector, not an error.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Sys("read", *path, errno));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Status StateFS::WriteAtomically(const std::string& path, std::span<const uint8_t> data, unsigned perm) {
  const fs::path target(path);
  const std::string dir = target.parent_path().string();
  std::string tmp = (target.parent_path() / (".tmp-" + target.filename().string() + "-XXXXXX")).string();
  // mkstemp fills in the X's inside tmp, so from here on tmp is the real file name.
  Fd fd(::mkstemp(tmp.data()));
  if (fd.get() < 0) return Fail(Sys("create", tmp, errno));
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Sets the exact bits whatever the umask, before any data is in the file.
  if (::fchmod(fd.get(), perm & 07777) != 0) return fail(Sys("chmod", tmp, errno));
  constexpr size_t kPiece = 65536;
  size_t done = 0;
  while (done < data.size()) {
    const size_t want = std::min(kPiece, data.size() - done);
    ssize_t n = ::write(fd.get(), data.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Sys("write", tmp, errno));
    // Advances by what was really written: 150000 bytes go out as 65536, 65536 and 18928 if no
    // write is short.
    done += size_t(n);
    if (after_piece) {
      if (auto s = after_piece(done); !s) return fail(s.error());
    }
  }
  if (::fsync(fd.get()) != 0) return fail(Sys("sync", tmp, errno));
  // Closed by hand because a close error must stop the rename; release keeps the destructor from
  // closing again.
  if (::close(fd.release()) != 0) return fail(Sys("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Sys("rename", tmp, errno));
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return Ok();
}

Status StateFS::WriteFile(const std::string& name, std::span<const uint8_t> data, unsigned perm) {
  auto path = PathOf(name);
  Status s = Ok();
  if (!path) {
    s = Fail(path.error());
  } else {
    std::error_code ec;
    const fs::path parent = fs::path(*path).parent_path();
    // Each missing directory is made with 0700 (create_directories would use the umask).
    std::vector<fs::path> missing;
    // Collected deepest first and created in reverse: for "x/y/z" in an empty store the list is
    // x/y, x.
    for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend() && s; ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) s = Fail(Sys("mkdir", it->string(), errno));
    }
    if (s) s = WriteAtomically(*path, data, perm);
  }
  if (!s) log::Warnln("[ZeroTier](%s) unable to write state object %s: %v", outbound_, name, s.error().Text());
  return s;
}

Status StateFS::Remove(const std::string& name) {
  auto path = PathOf(name);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0) return Fail(Sys("remove", *path, errno));
  return Ok();
}

}  // namespace orvane::adapter::outbound::zerotier
