// The application's one SQLite database ("database.sqlite" in its home directory): lazy opening
// with creation and upgrade, batches that apply all or nothing, watched queries, and the data
// access objects of profiles, rules and their links, proxy groups, scripts and icon records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/database/schema.h"
#include "app/database/sqlite.h"
#include "app/models/profile.h"
#include "app/models/rule.h"

namespace velora::database {

namespace models = velora::models;

// Writes collected to run as one transaction.
class Batch {
 public:
  using Op = std::function<Status(Connection&)>;
  void add(std::string_view table, Op op);
  bool empty() const { return ops_.empty(); }

 private:
  friend class Database;
  std::vector<Op> ops_;
  std::vector<std::string> tables_;
};

class Database;

// Row mappings between records and columns.
Result<models::Profile> toProfile(const Row& row);
Companion toCompanion(const models::Profile& p, std::optional<int64_t> order = std::nullopt);
Result<models::Rule> toRule(const Row& row, std::string_view prefix = {});
Companion toCompanion(const models::Rule& r);
Result<models::ProfileRuleLink> toLink(const Row& row);
Companion toCompanion(const models::ProfileRuleLink& l,
                      std::optional<std::string> order = std::nullopt);
Result<models::ProxyGroup> toProxyGroup(const Row& row);
Companion toCompanion(const models::ProxyGroup& g,
                      std::optional<std::string> order = std::nullopt);
Result<models::Script> toScript(const Row& row);
Companion toCompanion(const models::Script& s);

class ProfilesDao {
 public:
  explicit ProfilesDao(Database& db) : db_(db) {}
  // All profiles by order (NULL last), then id.
  Result<std::vector<models::Profile>> query();
  // Delivers the list now and again after every write to profiles; returns the watch id.
  int watch(std::function<void(const Result<std::vector<models::Profile>>&)> cb);
  // Makes the table hold exactly the list, each at its position as order.
  Status setAll(const std::vector<models::Profile>& profiles);
  void setAllWithBatch(Batch& b, const std::vector<models::Profile>& profiles);
  // Upserts the profiles with their own order.
  void putAllWithBatch(Batch& b, const std::vector<models::Profile>& profiles);

 private:
  Database& db_;
};

class RulesDao {
 public:
  explicit RulesDao(Database& db) : db_(db) {}
  // The rules of a custom profile, by link order.
  Result<std::vector<models::Rule>> queryCustom(int64_t profileId);
  // The rules put in front of a standard profile's rules: its own added rules first, then the
  // global ones, without the rules it disables.
  Result<std::vector<models::Rule>> queryAddedRules(int64_t profileId);
  // Renumbers every link from "a0" in the order scene, order descending, id descending.
  Status resetOrders();
  Status resetOrders(Connection& conn);
  void mergeWithBatch(Batch& b, const std::vector<models::Rule>& rules,
                      const std::vector<models::ProfileRuleLink>& links);

 private:
  Database& db_;
};

class ProxyGroupsDao {
 public:
  explicit ProxyGroupsDao(Database& db) : db_(db) {}
  Result<std::vector<models::ProxyGroup>> query(int64_t profileId);
  void putAllWithBatch(Batch& b, const std::vector<models::ProxyGroup>& groups);

 private:
  Database& db_;
};

class ScriptsDao {
 public:
  explicit ScriptsDao(Database& db) : db_(db) {}
  Result<std::optional<models::Script>> get(int64_t id);
  void putAllWithBatch(Batch& b, const std::vector<models::Script>& scripts);

 private:
  Database& db_;
};

class IconRecordsDao {
 public:
  static constexpr int64_t kMaxRows = 1000;
  explicit IconRecordsDao(Database& db) : db_(db) {}
  // Records the URL as used now and trims the table to the 1000 most recent rows.
  Status put(const std::string& url);
  // put, unless the URL is already recorded (its time is then left alone).
  Status putIfAbsent(const std::string& url);

 private:
  Database& db_;
};

class Database {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch

  // Nothing is opened until the first statement.
  explicit Database(std::string path, Clock clock = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static constexpr int schemaVersion = kSchemaVersion;

  // Runs fn on the open connection, alone; opening (with creation or upgrade) happens first.
  Status withConnection(const std::function<Status(Connection&)>& fn);
  // Runs the batch as one transaction: all or nothing. Watchers of the touched tables are told
  // after it commits.
  Status runBatch(Batch& batch);
  // Writes old data in one batch; profiles keep their order, links and groups are numbered anew.
  Status restore(const std::vector<models::Profile>& profiles,
                 const std::vector<models::Script>& scripts,
                 const std::vector<models::Rule>& rules,
                 const std::vector<models::ProfileRuleLink>& links,
                 const std::vector<models::ProxyGroup>& groups);

  // Generic table operations.
  Result<int64_t> count(const TableDef& table);
  Result<int64_t> put(const Companion& c);
  // Adds to the batch an upsert of every companion, then the delete statement (a DELETE of the
  // rows that match the caller's condition) with its parameters.
  static void setAll(Batch& b, const TableDef& table, std::vector<Companion> companions,
                     std::string deleteSql, std::vector<SqlValue> deleteParams);

  // Watched queries: onChange runs after every committed write to one of the tables.
  int watch(std::vector<std::string> tables, std::function<void()> onChange);
  void unwatch(int id);

  // Called before every statement (tests inject failures with it).
  void setStatementHook(Connection::StatementHook hook);
  int64_t nowMillis() const { return clock_(); }

  ProfilesDao& profilesDao() { return profiles_; }
  RulesDao& rulesDao() { return rules_; }
  ProxyGroupsDao& proxyGroupsDao() { return groups_; }
  ScriptsDao& scriptsDao() { return scripts_; }
  IconRecordsDao& iconRecordsDao() { return icons_; }

 private:
  Status ensureOpen();
  Status migrate(Connection& conn);
  void notify(const std::vector<std::string>& tables);

  std::string path_;
  Clock clock_;
  std::recursive_mutex mu_;
  std::unique_ptr<Connection> conn_;
  Connection::StatementHook hook_;
  struct Watcher {
    int id;
    std::vector<std::string> tables;
    std::function<void()> onChange;
  };
  std::mutex watchMu_;
  std::vector<Watcher> watchers_;
  int nextWatchId_ = 1;

  ProfilesDao profiles_{*this};
  RulesDao rules_{*this};
  ProxyGroupsDao groups_{*this};
  ScriptsDao scripts_{*this};
  IconRecordsDao icons_{*this};
};

// The upgrade steps, exposed for tests: turn one-column rule texts into the separate columns.
Status migrateRules(Connection& conn, RulesDao& rules);
Status addColumnIfMissing(Connection& conn, const TableDef& table, std::string_view column);

}  // namespace velora::database
