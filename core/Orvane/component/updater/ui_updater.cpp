#include "component/updater/ui_updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "component/updater/archive.h"
#include "log/log.h"

namespace orvane::component::updater {

namespace fs = std::filesystem;

namespace {

std::string Resolve(const std::string& home, const std::string& p) {
  if (fs::path(p).is_absolute()) return p;
  return home + "/" + p;
}

Error FsError(const std::error_code& ec, std::string_view step, const std::string& path) {
  return Error::FromCode(ec, gofmt::Sprintf("%s %s: %s", step, path, ec.message()));
}

Result<std::vector<fs::path>> List(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  if (ec) return Fail(FsError(ec, "open", dir));
  std::sort(out.begin(), out.end());
  return out;
}

// Whether inner lies inside outer (or is it), lexically.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && !rel.is_absolute() && (rel.begin() == rel.end() || *rel.begin() != "..");
}

fs::path Clean(const std::string& p) {
  fs::path out = fs::path(p).lexically_normal();
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status CheckFolder(const std::string& home, const std::string& folder) {
  const fs::path h = Clean(home), f = Clean(folder);
  if (!f.is_absolute() || Within(h, f)) {
    return Fail(Errorf("dashboard folder %s is the home directory or holds it", folder));
  }
  // Every folder on the way (below the home directory, or the last two steps for a folder the
  // settings allowed elsewhere) is looked at without following links.
  fs::path at = Within(f, h) ? h : f.parent_path().parent_path();
  for (const auto& part : f.lexically_relative(at)) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();  // made below, as a real folder
      return Fail(FsError(std::error_code(errno, std::generic_category()), "lstat", at.string()));
    }
    if (S_ISLNK(st.st_mode)) {
      return Fail(Errorf("dashboard folder %s: %s is a symbolic link", folder, at.string()));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(Errorf("dashboard folder %s: %s is not a folder", folder, at.string()));
    }
  }
  return Ok();
}

Status SwapIn(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Fail(FsError(std::error_code(errno, std::generic_category()), "lstat", target));
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
      return Fail(FsError(std::error_code(errno, std::generic_category()), "rename", source));
    }
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s is not a folder", target));
  // Both names stay valid at every moment: the old dashboard ends where the new one was.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return Ok();
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return Fail(FsError(std::error_code(errno, std::generic_category()), "rename", source));
  }
  // A file system without the exchange: the old folder steps aside first and comes back when
  // the new one cannot take its place.
  const std::string old = source + ".old";
  if (::rename(target.c_str(), old.c_str()) != 0) {
    return Fail(FsError(std::error_code(errno, std::generic_category()), "rename", target));
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    auto ec = std::error_code(errno, std::generic_category());
    (void)::rename(old.c_str(), target.c_str());
    return Fail(FsError(ec, "rename", source));
  }
  std::error_code ec;
  fs::rename(old, source, ec);  // removed with the temporary folder
  return Ok();
}

UIUpdater::UIUpdater(Deps deps, const std::string& external_ui, const std::string& external_ui_url,
                     const std::string& external_ui_name)
    : deps_(std::move(deps)) {
  if (!external_ui.empty()) {
    auto_download_ui_ = true;
    external_ui_path_ = Resolve(deps_.home_dir, external_ui);
  } else {
    external_ui_path_ = deps_.home_dir + "/ui";
  }
  if (!external_ui_name.empty()) {
    auto_download_ui_ = true;
    external_ui_path_ = (fs::path(external_ui_path_) / external_ui_name).string();
  }
  if (!external_ui_url.empty()) external_ui_url_ = external_ui_url;
}

std::string UIUpdater::TempFolder() const {
  fs::path p = Clean(external_ui_path_);
  return (p.parent_path() / ("." + p.filename().string() + ".download")).string();
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lk(*deps_.lock);
  if (!auto_download_ui_) return;
  std::error_code ec;
  fs::directory_iterator it(external_ui_path_, ec);
  if (!ec && it != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (auto st = DownloadUILocked(); !st) log::Errorln("Error downloading UI: %s", st.error());
}

Status UIUpdater::DownloadUI() {
  std::lock_guard lk(*deps_.lock);
  return DownloadUILocked();
}

Status UIUpdater::DownloadUILocked() {
  Result<http::Response> resp = Fail("no address");
  if (external_ui_url_.empty()) {
    resp = Fail(Errorf("Get \"\": unsupported protocol scheme \"\""));
  } else {
    FetchOptions o;
    o.timeout = std::chrono::seconds(90);
    o.body_limit = deps_.body_limit;
    resp = deps_.fetch(external_ui_url_, o);
  }
  if (!resp) return Fail(Errorf("can't download file: %w", resp.error()));

  // The folder is judged before anything is written: it must lie below the home directory (or
  // be a folder the settings allowed outside it), never be the home itself or hold it, and no
  // folder on the way to it may be a link.
  const std::string target = Clean(external_ui_path_).string();
  if (auto st = CheckFolder(deps_.home_dir, target); !st) return st;

  // Unpacked into a fresh folder beside the dashboard, then swapped in by rename: a failure at
  // any step leaves the old dashboard as it was.
  const std::string tmp = TempFolder();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_at_end{tmp};
  log::Debugln("extractedFolder: %s", tmp);

  log::Debugln("compression Type: %s", String(DetectCompression(resp->body)));
  const std::string parent = fs::path(target).parent_path().string();
  if (!fs::exists(parent, ec)) {
    log::Infoln("dir %s does not exist, creating", parent);
    fs::create_directories(parent, ec);
    if (ec) return Fail(Errorf("move UI folder failed: %w", FsError(ec, "mkdir", parent)));
  }
  if (::mkdir(tmp.c_str(), 0777) != 0) {
    return Fail(Errorf("can't extract compressed file: %w",
                       FsError(std::error_code(errno, std::generic_category()), "mkdir", tmp)));
  }
  if (auto st = Extract(resp->body, tmp, deps_.limits); !st) {
    return Fail(Errorf("can't extract compressed file: %w", st.error()));
  }

  // An archive that wraps everything in one top folder is installed without that folder.
  std::string source = tmp;
  if (auto entries = List(tmp); entries && entries->size() == 1 &&
                                fs::is_directory(fs::symlink_status(entries->front()))) {
    log::Debugln("match the singleRoot: %s", entries->front().string());
    source = entries->front().string();
  }

  log::Debugln("moveFolder from %s to %s", source, target);
  if (auto st = SwapIn(source, target); !st) {
    return Fail(Errorf("move UI folder failed: %w", st.error()));
  }
  return Ok();
}

}  // namespace orvane::component::updater
