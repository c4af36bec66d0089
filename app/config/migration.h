// The migration run at every start: turns whatever the preferences hold into the current settings.
// Data of the current version is read, newer or damaged data is refused, and the older layout is
// converted, its profiles, rules and scripts moving into the database and the data directory.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/models/config.h"
#include "app/models/profile.h"
#include "common/errors/error.h"

namespace velora::database {
class Database;
}

namespace velora::manager {

class Preferences;
namespace json = boost::json;
using orvane::Result;
using orvane::Status;

// What the migration reaches of the store and the database.
class MigrationStore {
 public:
  virtual ~MigrationStore() = default;
  virtual std::optional<json::object> getConfigMap() = 0;
  virtual int64_t getVersion() = 0;
  virtual std::optional<json::object> getBrannocConfigMap() = 0;
  virtual bool saveConfig(const models::Config& config) = 0;
  virtual void setVersion() = 0;
  virtual void clearBrannocConfig() = 0;
  virtual bool isAvailable() = 0;
  virtual Status restore(const models::MigrationData& data) = 0;
};

// The store adapter over the preferences and the database.
class PreferencesMigrationStore final : public MigrationStore {
 public:
  PreferencesMigrationStore(Preferences& prefs, database::Database& db) : prefs_(prefs), db_(db) {}
  std::optional<json::object> getConfigMap() override;
  int64_t getVersion() override;
  std::optional<json::object> getBrannocConfigMap() override;
  bool saveConfig(const models::Config& config) override;
  void setVersion() override;
  void clearBrannocConfig() override;
  bool isAvailable() override;
  Status restore(const models::MigrationData& data) override;

 private:
  Preferences& prefs_;
  database::Database& db_;
};

class Migration {
 public:
  static constexpr int64_t kCurrentVersion = 1;

  // homeDir is where the older layout kept its profiles and where scripts and profiles go.
  // New ids for the converted records are drawn from ids.
  Migration(MigrationStore& store, std::string homeDir, common::Snowflake& ids)
      : store_(store), homeDir_(std::move(homeDir)), ids_(ids) {}

  Result<models::Config> run();

 private:
  MigrationStore& store_;
  std::string homeDir_;
  common::Snowflake& ids_;
};

// The conversion of the older layout (runs on a worker; writes script and profile files).
Result<models::MigrationData> convertLegacy(json::object config, const std::string& sourceDir,
                                            const std::string& targetDir, common::Snowflake& ids);

// Whether a legacy id may name a file: no separators, no parent references, nothing empty.
bool safeLegacyFileId(std::string_view id);

}  // namespace velora::manager
