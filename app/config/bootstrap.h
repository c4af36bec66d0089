// The first start phase without a window: the data directory, the preferences with their
// migration, the database and the stored profiles. A failure here is the start-up failure that
// the error screen shows.
#pragma once

#include <memory>
#include <vector>

#include "app/config/paths.h"
#include "app/config/preferences.h"
#include "app/database/database.h"
#include "app/models/config.h"
#include "app/models/profile.h"

namespace velora::manager {

struct StartState {
  std::unique_ptr<Preferences> preferences;
  std::unique_ptr<database::Database> database;
  models::Config config;
  std::vector<models::Profile> profiles;  // by order key, then id
};

orvane::Result<StartState> initStart(const AppPath& paths, common::Snowflake& ids);

}  // namespace velora::manager
