// Profile files: each profile's engine configuration in its own file in the profiles folder. A
// downloaded or given text is checked by the core before it replaces the profile's file, and the
// replacement is one rename, so a reader sees the old file or the new one, never a mix.
#pragma once

#include <QByteArray>
#include <functional>
#include <optional>
#include <string>

#include "app/config/paths.h"
#include "app/corelink/desktop/async.h"
#include "app/models/profile.h"

namespace velora::app {

class Request;

// The check of a configuration file: "" when valid, else the reason (the core's validateConfig).
using ConfigCheck = std::function<QCoro::Task<std::string>(std::string path)>;

class ProfileFiles {
 public:
  ProfileFiles(manager::AppPath paths, Request& request)
      : paths_(std::move(paths)), request_(request) {}

  // The label trimmed when not blank, else the id.
  static std::string realLabel(const models::Profile& p);
  std::string profilePath(const models::Profile& p) const;

  // Checks the bytes and makes them the profile's file; a refused text fails with
  // MessageException (the core's reason) and leaves the old file.
  QCoro::Task<models::Profile> saveFile(models::Profile profile, QByteArray bytes,
                                        ConfigCheck check);
  // Downloads the profile from its address, takes the label and usage from the answer, saves.
  QCoro::Task<models::Profile> update(models::Profile profile, ConfigCheck check);
  // update when the file is missing and the profile has an address; none otherwise.
  QCoro::Task<std::optional<models::Profile>> checkAndUpdateAndCopy(models::Profile profile,
                                                                    ConfigCheck check);

 private:
  manager::AppPath paths_;
  Request& request_;
};

}  // namespace velora::app
