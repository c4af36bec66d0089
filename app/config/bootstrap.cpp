#include "app/config/bootstrap.h"

#include <filesystem>

#include "app/config/migration.h"

namespace velora::manager {

orvane::Result<StartState> initStart(const AppPath& paths, common::Snowflake& ids) {
  std::error_code ec;
  std::filesystem::create_directories(paths.homeDirPath(), ec);
  if (ec) return orvane::Fail(orvane::Error::New("create data directory: " + ec.message()));
  StartState s;
  s.preferences = std::make_unique<Preferences>(paths.sharedPreferencesPath());
  s.database = std::make_unique<database::Database>(paths.databasePath());
  PreferencesMigrationStore store(*s.preferences, *s.database);
  auto config = Migration(store, paths.homeDirPath(), ids).run();
  if (!config) return orvane::Fail(config.error());
  s.config = std::move(*config);
  auto profiles = s.database->profilesDao().query();
  if (!profiles) return orvane::Fail(profiles.error());
  s.profiles = std::move(*profiles);
  return s;
}

}  // namespace velora::manager
