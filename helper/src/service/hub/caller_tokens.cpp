#include "helper/src/service/hub/caller_tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes/hex.h"
#include "helper/src/service/hub/managed_core.h"
#include "platform/pipe/helper_token.h"

namespace velora::helper {

namespace fs = std::filesystem;

namespace {

orvane::Status Fail(const std::string& what, int err) {
  return orvane::Fail(Error::Wrap(what + ": " + make_os_error(err).Text(), make_os_error(err)));
}

// A folder of root's that nobody else can write (made so when missing).
orvane::Status RootFolder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return Fail("make " + p.string(), errno);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Fail("inspect " + p.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return orvane::Fail(p.string() + " is not a folder that only root can change");
  }
  return orvane::Ok();
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return orvane::Fail(make_os_error(errno));
    }
    got += static_cast<size_t>(n);
  }
  return orvane::bytes::HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace

orvane::Status CallerTokens::issue(const fs::path& folder, const std::vector<uint32_t>& users) {
  withdraw();
  if (auto st = RootFolder(folder.parent_path()); !st) return st;
  // Only root can add or change entries of the parent, so what is there is an earlier run's.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return Fail("remove " + folder.string(), ec.value());
  if (auto st = RootFolder(folder); !st) return st;
  if (::chmod(folder.c_str(), 0755) != 0) return Fail("make " + folder.string(), errno);
  folder_ = folder;
  for (uint32_t uid : users) {
    auto token = NewToken();
    if (!token) return orvane::Fail(token.error());
    const fs::path file = platform::HelperTokenFile(folder, uid);
    const fs::path part = file.string() + ".new";
    // Made and filled under a name of its own, then moved into place: a reader sees a whole
    // token or none.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) return Fail("write " + part.string(), errno);
    int err = 0;
    errno = 0;
    if (::fchown(fd, uid, 0) != 0 || ::fchmod(fd, 0400) != 0 ||
        ::write(fd, token->data(), token->size()) != static_cast<ssize_t>(token->size())) {
      err = errno != 0 ? errno : EIO;
    }
    ::close(fd);
    if (err == 0 && ::rename(part.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(part.c_str());
      return Fail("write " + file.string(), err);
    }
    tokens_[uid] = std::move(*token);
  }
  return orvane::Ok();
}

bool CallerTokens::matches(uint32_t uid, std::string_view presented) const {
  auto it = tokens_.find(uid);
  if (it == tokens_.end() || presented.size() != it->second.size()) return false;
  return CRYPTO_memcmp(presented.data(), it->second.data(), presented.size()) == 0;
}

void CallerTokens::withdraw() {
  tokens_.clear();
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
}

}  // namespace velora::helper
