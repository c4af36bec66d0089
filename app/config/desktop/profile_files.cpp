#include "app/config/desktop/profile_files.h"

#include <filesystem>

#include "app/common/common.h"
#include "app/common/files.h"
#include "app/config/desktop/error_texts.h"
#include "app/config/desktop/request.h"
#include "app/config/desktop/script_evaluator.h"

namespace velora::app {

namespace fs = std::filesystem;

std::string ProfileFiles::realLabel(const models::Profile& p) {
  std::string label = common::trim(p.label);
  return label.empty() ? std::to_string(p.id) : label;
}

std::string ProfileFiles::profilePath(const models::Profile& p) const {
  return paths_.getProfilePath(std::to_string(p.id));
}

QCoro::Task<models::Profile> ProfileFiles::saveFile(models::Profile profile, QByteArray bytes,
                                                    ConfigCheck check) {
  // The candidate sits beside the profile's file: inside the engine's home (so the core may read
  // it) and on the same file system (so that it replaces the old file in one rename).
  const std::string target = profilePath(profile);
  const std::string temp =
      (fs::path(paths_.profilesPath()) / ("temp" + manager::uniqueId() + ".yaml")).string();
  if (auto st = common::writeFileAtomic(
          temp, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), 0600);
      !st) {
    throw std::runtime_error(st.error().Text());
  }
  std::string reason;
  try {
    reason = co_await check(temp);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  if (!reason.empty()) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw MessageException(reason);
  }
  if (auto st = common::replaceFile(temp, target); !st) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw std::runtime_error(st.error().Text());
  }
  profile.lastUpdateDate =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  co_return profile;
}

QCoro::Task<models::Profile> ProfileFiles::update(models::Profile profile, ConfigCheck check) {
  FileResponse response;
  try {
    response = co_await request_.getFileResponseForUrl(QString::fromStdString(profile.url));
  } catch (...) {
    common::log("getFileResponseForUrl error " + compactError(std::current_exception()),
                common::LogLevel::warning);
    throw;
  }
  auto name = manager::getFileNameForDisposition(response.contentDisposition);
  profile.label = common::takeFirstValid(profile.label, {name, std::to_string(profile.id)});
  profile.subscriptionInfo = models::SubscriptionInfo::formHString(response.subscriptionUserinfo);
  auto saved = co_await saveFile(std::move(profile), std::move(response.body), std::move(check));
  co_return saved;
}

QCoro::Task<std::optional<models::Profile>> ProfileFiles::checkAndUpdateAndCopy(
    models::Profile profile, ConfigCheck check) {
  std::error_code ec;
  if (fs::exists(profilePath(profile), ec) || profile.url.empty()) co_return std::nullopt;
  auto updated = co_await update(std::move(profile), std::move(check));
  std::optional<models::Profile> out = std::move(updated);
  co_return out;
}

}  // namespace velora::app
