/*
 * Swaps an executable on disk for a newer signed build. Update takes the lock and hands over to
 * UpdateLocked, which fetches the version text, stops when it equals the built-in version and
 * force is off, and otherwise runs download, signature check, unpacking and swap in that order.
 * The package is stored in orvane-update next to the executable, a folder removed after the run
 * whatever its result, while orvane-backup keeps the replaced file. Errors of these steps start
 * with the step's name, such as downloading: or verifying:, and the tests match on those texts.
 */
#include "component/updater/core_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/strings/strings.h"
#include "component/updater/archive.h"
#include "log/log.h"

namespace orvane::component::updater {

namespace fs = std::filesystem;

namespace {

// The caller hands errno in as e, so the error code and the text come from one value even if
// building the text changes errno.
Error SysError(std::string_view step, const std::string& path, int e) {
  return Error::FromCode(std::error_code(e, std::generic_category()),
                         gofmt::Sprintf("%s %s: %s", step, path, std::strerror(e)));
}

// Writes data to path and syncs it. With exclusive an existing file is an error, otherwise it is
// emptied first; O_NOFOLLOW refuses a symbolic link as the last path element. The umask still cuts
// mode down, and a partly written file stays behind on failure, so removing it is the caller's
// part.
Status WriteFileAll(const std::string& path, std::string_view data, mode_t mode, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  Status st = Ok();
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0 && st) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      st = Fail(SysError("copy", path, errno));
      break;
    }
    // write may take less than asked: of 10 bytes with 4 written, p moves on by 4 and the loop
    // runs again for the remaining 6.
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", path, errno));
  // The descriptor is closed on every path past the open, but a close error counts only when
  // nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  return st;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SysError("open", path, errno));
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Fail(SysError("read", path, errno));
  return data;
}

}  // namespace

bool VerifyEd25519(const std::string& public_key, std::string_view data,
                   std::string_view signature) {
  // The lengths are checked first because the key constructor below is told to read 32 bytes
  // whatever the string holds.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; the message is then passed
  // whole in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature. A mismatch gives 0 and other errors may be negative, so a
  // plain truth test would accept some failures.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

std::string CoreUpdater::ChannelBase(const std::string& channel) const {
  const std::string c = strings::ToLower(channel);
  if (c == "alpha") return options_.alpha_base;
  if (c == "release") return options_.release_base;
  const std::string& v = options_.version;
  // Reached for an empty or unknown channel: "beta" with version "alpha-4d2c" gives the alpha
  // address, with "1.10.0" the release address.
  if (v.size() >= 5 && v.starts_with("alpha")) return options_.alpha_base;
  return options_.release_base;
}

Status CoreUpdater::Update(const std::string& current_exe, const std::string& channel, bool force) {
  // Held for the whole update, downloads included, because two runs on one object would share the
  // same update and backup folders.
  std::lock_guard lk(mu_);
  return UpdateLocked(current_exe, channel, force);
}

Status CoreUpdater::UpdateLocked(const std::string& current_exe, const std::string& channel,
                                 bool force) {
  // The executable must exist before anything is requested; its mode is also what the replacement
  // gets later.
  struct stat exe_st {};
  if (::stat(current_exe.c_str(), &exe_st) != 0) {
    return Fail(
        Errorf("check currentExePath %q: %w", current_exe, SysError("stat", current_exe, errno)));
  }
  const std::string base = ChannelBase(channel);

  // The latest version: the version file's body without its trailing line feeds.
  FetchOptions vo;
  vo.timeout = std::chrono::seconds(5);
  vo.zero_trust = true;
  auto vr = options_.fetch(base + "version.txt", vo);
  if (!vr) return Fail(Errorf("get latest version: %w", vr.error()));
  std::string latest = std::move(vr->body);
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();

  log::Infoln("current version %s, latest version %s", options_.version, latest);
  if (latest == options_.version && !force) {
    return Fail(Errorf("update error: already using latest version %s", options_.version));
  }

  const fs::path exe(current_exe);
  const fs::path work = exe.parent_path();
  const std::string backup_dir = (work / "orvane-backup").string();
  const std::string update_dir = (work / "orvane-update").string();
  // With asset base "orvane-linux-amd64-v1" and version "1.11.0" this is
  // "orvane-linux-amd64-v1-1.11.0.zip".
  const std::string package_name = options_.asset_base + "-" + latest + ".zip";
  const std::string package_url = base + package_name;
  const std::string package_file = (fs::path(update_dir) / package_name).string();
  // The unpacked file is looked up under this name on every platform, whatever the running
  // executable is called.
  const std::string exe_name = options_.asset_base + ".exe";
  const std::string new_exe = (fs::path(update_dir) / exe_name).string();
  const std::string backup_file = (fs::path(backup_dir) / exe.filename()).string();
  const mode_t perms = exe_st.st_mode & 07777;

  // The steps sit in a lambda so that each early return still passes through the folder removal
  // below.
  auto run = [&]() -> Status {
    log::Infoln("updater: updating using url: %s", package_url);
    log::Infoln("updateExeName: %s", exe_name);
    if (options_.signing_key.empty()) {
      return Fail(
          "verifying: no update signing key is set, refusing to install an unverified "
          "package");
    }

    // Download: the whole package in memory, below the size limit.
    FetchOptions po;
    po.timeout = std::chrono::seconds(90);
    po.zero_trust = true;
    po.body_limit = kMaxPackageSize;
    auto pr = options_.fetch(package_url, po);
    // A body that arrives complete but has exactly kMaxPackageSize bytes is refused too, with the
    // same text as one the client cut off.
    if (!pr || pr->body.size() >= kMaxPackageSize) {
      if (pr || Is(pr.error(), http::ErrBodyTooLarge())) {
        return Fail(Errorf("downloading: %w",
                           Errorf("attempted to read more than %d bytes", kMaxPackageSize)));
      }
      return Fail(Errorf("downloading: %w", Errorf("http request failed: %w", pr.error())));
    }
    log::Debugln("updateDir %s", update_dir);
    // An existing folder makes this fail. The cleanup after run then removes it, so the next call
    // can succeed.
    if (::mkdir(update_dir.c_str(), 0755) != 0) {
      return Fail(Errorf("downloading: %w",
                         Errorf("mkdir error: %w", SysError("mkdir", update_dir, errno))));
    }
    log::Debugln("updater: saving package to file %s", package_file);
    if (auto st = WriteFileAll(package_file, pr->body, 0755, false); !st) {
      return Fail(Errorf("downloading: %w", st.error()));
    }
    log::Debugln("updater: downloaded package to file %s", package_file);

    // Nothing downloaded is unpacked before its signature holds.
    FetchOptions so;
    so.timeout = std::chrono::seconds(90);
    so.zero_trust = true;
    so.body_limit = 4096;
    auto sr = options_.fetch(package_url + ".sig", so);
    if (!sr) {
      return Fail(Errorf("verifying: %w", Errorf("signature download failed: %w", sr.error())));
    }
    // fetch returns an answer whatever its status, so an error page has to be ruled out here
    // before its body is taken as a signature.
    if (sr->status_code < 200 || sr->status_code > 299 ||
        !VerifyEd25519(options_.signing_key, pr->body, sr->body)) {
      return Fail("verifying: the package signature does not verify");
    }

    log::Infoln("updater: unpacking package");
    Result<std::string> unpacked = Fail("unknown package extension");
    if (package_name.ends_with(".zip")) {
      unpacked = UnzipFirstEntry(package_file, update_dir, static_cast<fs::perms>(perms));
      if (!unpacked) unpacked = Fail(Errorf(".zip unpack failed: %w", unpacked.error()));
    } else if (package_name.ends_with(".gz")) {
      unpacked = GunzipFile(package_file, update_dir, static_cast<fs::perms>(perms));
      if (!unpacked) unpacked = Fail(Errorf(".gz unpack failed: %w", unpacked.error()));
    }
    if (!unpacked) return Fail(Errorf("unpacking: %w", unpacked.error()));

    // The new executable is read before anything is moved, so a package without it leaves the
    // running executable in place.
    auto content = ReadWhole(new_exe);
    if (!content) return Fail(Errorf("replacing: %w", content.error()));

    log::Infoln("updater: backing up current ExecFile:%s to %s", current_exe, backup_file);
    ::mkdir(backup_dir.c_str(), 0755);  // an existing folder is fine
    // Both paths lie under the same parent folder, and an older backup of the same name is
    // replaced. From here until the rename of tmp there is no file at current_exe.
    if (::rename(current_exe.c_str(), backup_file.c_str()) != 0) {
      return Fail(Errorf("backuping: %w", SysError("rename", current_exe, errno)));
    }

    // Written beside the executable and renamed into place; on failure the backup goes back.
    const std::string tmp = current_exe + ".new";
    ::unlink(tmp.c_str());
    // The leftover was unlinked just above, and exclusive creation makes sure the bytes go into a
    // new file.
    Status st = WriteFileAll(tmp, *content, perms, true);
    if (st) {
      ::chmod(tmp.c_str(), perms);  // the mode without the umask
      if (::rename(tmp.c_str(), current_exe.c_str()) != 0) {
        st = Fail(SysError("rename", tmp, errno));
      }
    }
    if (!st) {
      ::unlink(tmp.c_str());
      ::rename(backup_file.c_str(), current_exe.c_str());
      return Fail(Errorf("replacing: %w", st.error()));
    }
    log::Infoln("updater: copy: %s to %s", new_exe, current_exe);
    return Ok();
  };

  Status st = run();
  std::error_code ec;
  // Passing ec keeps remove_all from throwing, and its result does not alter st.
  fs::remove_all(update_dir, ec);
  if (st) {
    log::Infoln("updater: finished");
  } else {
    log::Errorln("updater: failed: %v", st.error());
  }
  return st;
}

}  // namespace orvane::component::updater
