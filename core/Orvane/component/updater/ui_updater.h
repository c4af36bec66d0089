// Installs the external controller's web dashboard: one archive (zip or tar.gz) is downloaded,
// unpacked (bounded in bytes and entries) into a fresh folder beside the dashboard folder with
// every entry checked to stay inside it, and only then swapped in for the old folder by rename, so
// a failure at any step leaves the old dashboard. The dashboard folder is never the home directory
// or a folder holding it, and no folder on its way is a link: an update never empties a folder
// somewhere else.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/errors/error.h"
#include "component/updater/archive.h"
#include "component/updater/fetch.h"

namespace orvane::component::updater {

class UIUpdater {
 public:
  struct Deps {
    Fetch fetch;
    std::string home_dir;
    // The largest archive accepted (the HTTP client's default limit).
    uint64_t body_limit = http::kDefaultBodyLimit;
    // One download at a time across every updater: all share the temporary folder.
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    // What the archive may unpack to.
    ExtractLimits limits = {};
  };
  // external_ui: the dashboard folder (relative: inside the home directory), external_ui_url: the
  // archive address, external_ui_name: an optional sub-folder of the dashboard folder.
  UIUpdater(Deps deps, const std::string& external_ui, const std::string& external_ui_url,
            const std::string& external_ui_name);

  // Downloads only when the dashboard folder is missing or empty and the settings asked for a
  // dashboard; failures are logged.
  void AutoDownloadUI();
  // Downloads and installs unconditionally.
  Status DownloadUI();

  const std::string& Path() const { return external_ui_path_; }
  const std::string& URL() const { return external_ui_url_; }
  bool AutoDownload() const { return auto_download_ui_; }
  std::string TempFolder() const;

 private:
  Status DownloadUILocked();

  Deps deps_;
  std::string external_ui_url_;
  std::string external_ui_path_;
  bool auto_download_ui_ = false;
};

// Whether folder may be a dashboard folder of home: absolute, neither home nor a folder holding
// it, and (looked at without following links) no link and no file on the way to it.
Status CheckFolder(const std::string& home, const std::string& folder);
// Puts the folder source in the place of target (made or exchanged by rename); the old folder, if
// any, is then at source.
Status SwapIn(const std::string& source, const std::string& target);

}  // namespace orvane::component::updater
