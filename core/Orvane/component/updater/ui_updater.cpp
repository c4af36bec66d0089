#include "component/updater/ui_updater.h"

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

// Empties dir; a listing error (such as a missing folder) is returned.
Status Cleanup(const std::string& dir) {
  auto entries = List(dir);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::error_code ec;
    fs::remove_all(e, ec);
    if (ec) return Fail(FsError(ec, "remove", e.string()));
  }
  return Ok();
}

}  // namespace

Status MoveDir(const std::string& source, const std::string& target) {
  auto entries = List(source);
  if (!entries) return Fail(entries.error());
  if (entries->size() == 1 && fs::is_directory(fs::symlink_status(entries->front()))) {
    log::Debugln("match the singleRoot: %s", entries->front().string());
    auto inner = List(entries->front().string());
    if (!inner) return Fail(inner.error());
    entries = std::move(inner);
  }
  for (const auto& e : *entries) {
    const fs::path to = fs::path(target) / e.filename();
    std::error_code ec;
    fs::rename(e, to, ec);
    if (!ec) continue;
    if (ec != std::errc::cross_device_link) return Fail(FsError(ec, "rename", e.string()));
    // Another device: copy the tree (links as links), then remove the source.
    fs::copy(e, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return Fail(FsError(ec, "copy", to.string()));
    fs::remove_all(e, ec);
  }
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

std::string UIUpdater::TempFolder() const { return deps_.home_dir + "/downloadUI.tmp"; }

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
  fs::create_directories(tmp, ec);
  if (auto st = Extract(resp->body, tmp); !st) {
    return Fail(Errorf("can't extract compressed file: %w", st.error()));
  }

  log::Debugln("cleanupFolder: %s", external_ui_path_);
  if (auto st = Cleanup(external_ui_path_);
      !st && st.error().Code() != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("cleanup exist file error: %w", st.error()));
  }

  if (!fs::exists(external_ui_path_, ec)) {
    log::Infoln("dir %s does not exist, creating", external_ui_path_);
    fs::create_directories(external_ui_path_, ec);
    if (ec) log::Warnln("create dir %s error: %s", external_ui_path_, ec.message());
  }

  log::Debugln("moveFolder from %s to %s", tmp, external_ui_path_);
  if (auto st = MoveDir(tmp, external_ui_path_); !st) {
    return Fail(Errorf("move UI folder failed: %w", st.error()));
  }
  return Ok();
}

}  // namespace orvane::component::updater
