/*
 * Stores profiles, rules, rule links, proxy groups, scripts and icon records in SQLite, and tells
 * watchers which tables changed. Reads and writes pass through Database::withConnection, which
 * takes the lock and opens and upgrades the file on first use. The DAO classes turn model objects
 * into Companions, collect the writes as operations in a Batch, and runBatch executes them in one
 * transaction. Watchers are called after the commit, with the connection lock released, so they
 * can query again. Rows come back through the to... functions, where one unreadable column fails
 * the whole result.
 */
#include "app/database/database.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/common/indexing.h"

namespace velora::database {

namespace {

// Wall-clock time, because the stamps are stored and compared across runs. It is the default when
// the constructor gets no clock.
int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the query's Result directly, so a failed query passes through with its own error. The
// first row that cannot be mapped fails the whole list; no partial list is returned.
template <class T, class F>
Result<std::vector<T>> mapRows(const Result<std::vector<Row>>& rows, F&& f) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto x = f(r);
    if (!x) return Fail(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

// U may differ from T as long as it can be assigned, for example a plain value into an optional
// field. On failure dst keeps its old value.
template <class T, class U>
Status assign(T& dst, Result<U> r) {
  if (!r) return Fail(r.error());
  dst = std::move(*r);
  return {};
}

// Returns from the function that uses it, so it fits only where the return type can be built from
// Fail.
#define TRY_ASSIGN(dst, expr) \
  if (auto st_ = assign(dst, expr); !st_) return Fail(st_.error())

// Gives [3,7] for the ids 3 and 7, and [] for an empty list.
std::string idsJson(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

// Adds to the batch an upsert of one companion into its table.
void addUpsert(Batch& b, std::string_view table, Companion c) {
  // The operation runs later than this call, so it owns its companion. The row id from upsert is
  // dropped because a Status has no place for it.
  b.add(table, [c = std::move(c)](Connection& conn) -> Status {
    auto r = upsert(conn, c);
    if (!r) return Fail(r.error());
    return {};
  });
}

}  // namespace

// ---- Row mappings ----

Result<models::Profile> toProfile(const Row& row) {
  RowReader r(row);
  models::Profile p;
  TRY_ASSIGN(p.id, r.integer("id"));
  TRY_ASSIGN(p.label, r.text("label"));
  TRY_ASSIGN(p.currentGroupName, r.optTextValue("current_group_name"));
  TRY_ASSIGN(p.url, r.text("url"));
  TRY_ASSIGN(p.lastUpdateDate, r.optDateTime("last_update_date"));
  TRY_ASSIGN(p.overwriteType, r.byName<models::OverwriteType>("overwrite_type"));
  TRY_ASSIGN(p.scriptId, r.optInteger("script_id"));
  TRY_ASSIGN(p.matchTarget, r.optTextValue("match_target"));
  // The column holds a plain count of milliseconds while the field is a duration, so the number is
  // read into a local first.
  int64_t millis = 0;
  TRY_ASSIGN(millis, r.integer("auto_update_duration_millis"));
  p.autoUpdateDuration = std::chrono::milliseconds(millis);
  TRY_ASSIGN(p.subscriptionInfo, r.subscriptionInfo("subscription_info"));
  TRY_ASSIGN(p.autoUpdate, r.boolean("auto_update"));
  TRY_ASSIGN(p.selectedMap, r.stringMap("selected_map"));
  TRY_ASSIGN(p.unfoldSet, r.stringSet("unfold_set"));
  TRY_ASSIGN(p.order, r.optInteger("order"));
  return p;
}

// A given order replaces the profile's own; without one, p.order is stored. setAllWithBatch passes
// the list position and putAllWithBatch passes nothing.
Companion toCompanion(const models::Profile& p, std::optional<int64_t> order) {
  Companion c{&profilesTable(), {}};
  c.set("id", p.id);
  c.set("label", p.label);
  c.set("current_group_name", optText(p.currentGroupName));
  c.set("url", p.url);
  c.set("last_update_date",
        p.lastUpdateDate ? dateTimeValue(*p.lastUpdateDate) : SqlValue(std::monostate{}));
  c.set("overwrite_type", std::string(models::enumName(p.overwriteType)));
  c.set("script_id", optInt(p.scriptId));
  c.set("match_target", optText(p.matchTarget));
  c.set("auto_update_duration_millis",
        static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(p.autoUpdateDuration).count()));
  c.set("subscription_info", subscriptionInfoToColumn(p.subscriptionInfo));
  c.set("auto_update", int64_t(p.autoUpdate ? 1 : 0));
  c.set("selected_map", stringMapToColumn(p.selectedMap));
  c.set("unfold_set", stringSetToColumn(p.unfoldSet));
  // This tests whether an order was given, not its value, so an order of 0 replaces p.order too.
  c.set("order", optInt(order ? order : p.order));
  return c;
}

// The prefix picks the rule's columns out of a joined row, where they are named like "r.id". The
// rule's order is not read here because it belongs to the link; ruleWithLinkOrder adds it.
Result<models::Rule> toRule(const Row& row, std::string_view prefix) {
  RowReader r(row, prefix);
  models::Rule x;
  TRY_ASSIGN(x.id, r.integer("id"));
  TRY_ASSIGN(x.ruleAction, r.byName<models::RuleAction>("rule_action"));
  TRY_ASSIGN(x.content, r.optTextValue("content"));
  TRY_ASSIGN(x.ruleTarget, r.optTextValue("rule_target"));
  TRY_ASSIGN(x.ruleProvider, r.optTextValue("rule_provider"));
  TRY_ASSIGN(x.subRule, r.optTextValue("sub_rule"));
  TRY_ASSIGN(x.noResolve, r.boolean("no_resolve"));
  TRY_ASSIGN(x.src, r.boolean("src"));
  return x;
}

Companion toCompanion(const models::Rule& x) {
  Companion c{&rulesTable(), {}};
  c.set("id", x.id);
  c.set("rule_action", std::string(models::enumName(x.ruleAction)));
  c.set("content", optText(x.content));
  c.set("rule_target", optText(x.ruleTarget));
  c.set("rule_provider", optText(x.ruleProvider));
  c.set("sub_rule", optText(x.subRule));
  c.set("no_resolve", int64_t(x.noResolve ? 1 : 0));
  c.set("src", int64_t(x.src ? 1 : 0));
  return c;
}

// The id column is not read, as the id follows from the link's other fields through models::key.
Result<models::ProfileRuleLink> toLink(const Row& row) {
  RowReader r(row);
  models::ProfileRuleLink l;
  TRY_ASSIGN(l.profileId, r.optInteger("profile_id"));
  TRY_ASSIGN(l.ruleId, r.integer("rule_id"));
  TRY_ASSIGN(l.scene, r.optByName<models::RuleScene>("scene"));
  TRY_ASSIGN(l.order, r.optTextValue("order"));
  return l;
}

Companion toCompanion(const models::ProfileRuleLink& l, std::optional<std::string> order) {
  Companion c{&profileRuleLinksTable(), {}};
  // The id is computed from the link, so writing the same link again addresses the same row
  // instead of adding another.
  c.set("id", models::key(l));
  c.set("profile_id", optInt(l.profileId));
  c.set("rule_id", l.ruleId);
  c.set("scene", l.scene ? SqlValue(std::string(models::enumName(*l.scene)))
                         : SqlValue(std::monostate{}));
  // The order is a text key here, unlike the integer position of a profile.
  c.set("order", optText(order ? order : l.order));
  return c;
}

Result<models::ProxyGroup> toProxyGroup(const Row& row) {
  RowReader r(row);
  models::ProxyGroup g;
  TRY_ASSIGN(g.id, r.integer("id"));
  TRY_ASSIGN(g.profileId, r.optInteger("profile_id"));
  TRY_ASSIGN(g.name, r.text("name"));
  std::string type;
  TRY_ASSIGN(type, r.text("type"));
  // The stored text is parsed into the enum, and a text that the parser refuses fails the whole
  // row.
  TRY_ASSIGN(g.type, models::parseGroupType(type));
  TRY_ASSIGN(g.proxies, r.stringList("proxies"));
  TRY_ASSIGN(g.use, r.stringList("use"));
  TRY_ASSIGN(g.url, r.optTextValue("url"));
  TRY_ASSIGN(g.interval, r.optInteger("interval"));
  TRY_ASSIGN(g.timeout, r.optInteger("timeout"));
  TRY_ASSIGN(g.maxFailedTimes, r.optInteger("max_failed_times"));
  TRY_ASSIGN(g.lazy, r.optBoolean("lazy"));
  TRY_ASSIGN(g.disableUDP, r.optBoolean("disable_u_d_p"));
  TRY_ASSIGN(g.filter, r.optTextValue("filter"));
  TRY_ASSIGN(g.excludeFilter, r.optTextValue("exclude_filter"));
  TRY_ASSIGN(g.excludeType, r.optTextValue("exclude_type"));
  TRY_ASSIGN(g.expectedStatus, r.optTextValue("expected_status"));
  TRY_ASSIGN(g.includeAll, r.optBoolean("include_all"));
  TRY_ASSIGN(g.includeAllProxies, r.optBoolean("include_all_proxies"));
  TRY_ASSIGN(g.includeAllProviders, r.optBoolean("include_all_providers"));
  TRY_ASSIGN(g.hidden, r.optBoolean("hidden"));
  TRY_ASSIGN(g.icon, r.optTextValue("icon"));
  TRY_ASSIGN(g.order, r.optTextValue("order"));
  return g;
}

Companion toCompanion(const models::ProxyGroup& g, std::optional<std::string> order) {
  Companion c{&proxyGroupsTable(), {}};
  // Keeps a missing list apart from an empty one: a missing list is stored as NULL, an empty one
  // as the column text of an empty list.
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? SqlValue(stringListToColumn(*l)) : SqlValue(std::monostate{});
  };
  c.set("id", g.id);
  c.set("profile_id", optInt(g.profileId));
  c.set("name", g.name);
  c.set("type", std::string(models::enumText(g.type)));
  c.set("proxies", list(g.proxies));
  c.set("use", list(g.use));
  c.set("url", optText(g.url));
  c.set("interval", optInt(g.interval));
  c.set("timeout", optInt(g.timeout));
  c.set("max_failed_times", optInt(g.maxFailedTimes));
  c.set("lazy", optBool(g.lazy));
  c.set("disable_u_d_p", optBool(g.disableUDP));
  c.set("filter", optText(g.filter));
  c.set("exclude_filter", optText(g.excludeFilter));
  c.set("exclude_type", optText(g.excludeType));
  c.set("expected_status", optText(g.expectedStatus));
  c.set("include_all", optBool(g.includeAll));
  c.set("include_all_proxies", optBool(g.includeAllProxies));
  c.set("include_all_providers", optBool(g.includeAllProviders));
  c.set("hidden", optBool(g.hidden));
  c.set("icon", optText(g.icon));
  c.set("order", optText(order ? order : g.order));
  return c;
}

Result<models::Script> toScript(const Row& row) {
  RowReader r(row);
  models::Script s;
  TRY_ASSIGN(s.id, r.integer("id"));
  TRY_ASSIGN(s.label, r.text("label"));
  TRY_ASSIGN(s.lastUpdateTime, r.dateTime("last_update_time"));
  return s;
}

Companion toCompanion(const models::Script& s) {
  Companion c{&scriptsTable(), {}};
  c.set("id", s.id);
  c.set("label", s.label);
  c.set("last_update_time", dateTimeValue(s.lastUpdateTime));
  return c;
}

// ---- Batch ----

void Batch::add(std::string_view table, Op op) {
  ops_.push_back(std::move(op));
  // Each table is listed once, in the order first used. runBatch passes this list to notify, so an
  // operation that writes to a table not named here would leave its watchers uninformed.
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) {
    tables_.emplace_back(table);
  }
}

// ---- Database ----

Database::Database(std::string path, Clock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(systemMillis)) {}

Database::~Database() = default;

void Database::setStatementHook(Connection::StatementHook hook) {
  std::lock_guard lock(mu_);
  // The hook is also kept for later, because the connection may not be open yet; ensureOpen then
  // installs it.
  hook_ = std::move(hook);
  if (conn_) conn_->setHook(hook_);
}

// Must be called with mu_ held, as withConnection does. The hook is set before the upgrade, so it
// covers the upgrade's statements as well.
Status Database::ensureOpen() {
  if (conn_) return {};
  auto c = Connection::open(path_);
  if (!c) return Fail(c.error());
  (*c)->setHook(hook_);
  if (auto st = migrate(**c); !st) return st;
  // The connection is kept only after the upgrade has succeeded. After a failure conn_ stays
  // empty, and the next call opens the file and tries again.
  conn_ = std::move(*c);
  return {};
}

Status Database::migrate(Connection& c) {
  auto rows = c.query("PRAGMA user_version");
  if (!rows) return Fail(rows.error());
  int64_t from = std::get<int64_t>(rows->front().values()[0]);
  // A file written by a later version keeps its version: marking it 3 would make that version
  // run its own upgrades again on a schema that already has them.
  if (from >= kSchemaVersion) return {};
  // Every step and the new version commit together, so a failed upgrade leaves the file as it
  // was.
  Transaction tx(c);
  if (auto st = tx.begin(); !st) return st;
  // A new file gets the current schema straight away and skips the upgrade steps below.
  if (from == 0) {
    for (const auto* t : allTables()) {
      if (auto st = c.run(t->createStatement()); !st) return st;
    }
    for (const auto& i : allIndexes()) {
      if (auto st = c.run(i.statement); !st) return st;
    }
  } else {
    // The steps run in ascending order, each for files older than its version. A file at version 1
    // goes through both blocks, and one at version 2 only gets the match_target column.
    if (from < 2) {
      if (auto st = c.run(proxyGroupsTable().createStatement()); !st) return st;
      if (auto st = c.run(iconRecordsTable().createStatement()); !st) return st;
      // The overload that takes the connection is needed here: the upgrade already runs inside
      // withConnection and in its own transaction, and the other one would enter both again
      // through runBatch.
      if (auto st = rules_.resetOrders(c); !st) return st;
      if (auto st = migrateRules(c, rules_); !st) return st;
    }
    if (from < 3) {
      if (auto st = addColumnIfMissing(c, profilesTable(), "match_target"); !st) return st;
    }
  }
  if (auto st = c.run(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !st) return st;
  return tx.commit();
}

// Replaces the single value text of each rule with separate columns. Three states are possible: no
// rules table, which is created; a table that already has rule_action, which is left alone; and
// the old form, which is converted row by row.
Status migrateRules(Connection& c, RulesDao&) {
  auto info = c.query("PRAGMA table_info(rules)");
  if (!info) return Fail(info.error());
  // table_info gives no rows, rather than an error, for a table that does not exist.
  if (info->empty()) return c.run(rulesTable().createStatement());
  for (const auto& row : *info) {
    const SqlValue* name = row.get("name");
    if (name && sqlValueText(*name) == "rule_action") return {};
  }
  // SQLite adds a NOT NULL column only with a default that is not null, so those columns carry
  // one. The UPDATE below then overwrites it in every row.
  static const char* kColumns[] = {
      "rule_action TEXT NOT NULL DEFAULT ''", "content TEXT", "rule_target TEXT",
      "rule_provider TEXT", "sub_rule TEXT", "no_resolve INTEGER NOT NULL DEFAULT 0",
      "src INTEGER NOT NULL DEFAULT 0"};
  for (const char* col : kColumns) {
    if (auto st = c.run(std::string("ALTER TABLE rules ADD COLUMN ") + col); !st) return st;
  }
  auto rows = c.query("SELECT id, value FROM rules");
  if (!rows) return Fail(rows.error());
  // One rule that cannot be read fails the whole upgrade. Skipping it would lose its text for
  // good, because the value column is dropped afterwards.
  for (const auto& row : *rows) {
    const auto& v = row.values();
    const int64_t* id = std::get_if<int64_t>(&v[0]);
    if (id == nullptr) return Fail("rules row without a numeric id");
    if (isNull(v[1])) return Fail(fmt::format("rule {} has no value", *id));
    auto rule = models::Rule::parse(sqlValueText(v[1]), *id);
    if (!rule) return Fail(rule.error());
    if (auto st = c.run(
            "UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, rule_provider = ?, "
            "sub_rule = ?, no_resolve = ?, src = ? WHERE id = ?",
            {std::string(models::enumName(rule->ruleAction)), optText(rule->content),
             optText(rule->ruleTarget), optText(rule->ruleProvider), optText(rule->subRule),
             int64_t(rule->noResolve ? 1 : 0), int64_t(rule->src ? 1 : 0), *id});
        !st) {
      return st;
    }
  }
  // Comes last because the loop above still reads this column.
  if (auto st = c.run("ALTER TABLE rules DROP COLUMN value"); !st) return st;
  return c.run(idxRuleTarget().statement);
}

// SQLite refuses to add a column that exists, so the current columns are checked first and a
// second call does nothing. The definition comes from the table's schema entry, so an added column
// matches the one in a new file.
Status addColumnIfMissing(Connection& c, const TableDef& table, std::string_view column) {
  auto info = c.query(fmt::format("PRAGMA table_info({})", table.name));
  if (!info) return Fail(info.error());
  for (const auto& row : *info) {
    const SqlValue* name = row.get("name");
    if (name && sqlValueText(*name) == column) return {};
  }
  // The column must already be part of the TableDef; a name missing there fails before any
  // statement is built.
  const ColumnDef* def = table.column(column);
  if (!def) return Fail("no such column in the schema: " + std::string(column));
  return c.run(fmt::format("ALTER TABLE \"{}\" ADD COLUMN {}", table.name,
                           table.columnDefinition(*def)));
}

// One lock covers the opening and the whole of fn, so statements from two callers do not mix. A
// failure to open or upgrade is returned without calling fn.
Status Database::withConnection(const std::function<Status(Connection&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto st = ensureOpen(); !st) return st;
  return fn(*conn_);
}

// Runs the operations in the order they were added. The first failure returns before the commit,
// so the later operations do not run and no watcher is called.
Status Database::runBatch(Batch& batch) {
  Status st = withConnection([&](Connection& c) -> Status {
    Transaction tx(c);
    if (auto s = tx.begin(); !s) return s;
    for (auto& op : batch.ops_) {
      if (auto s = op(c); !s) return s;
    }
    return tx.commit();
  });
  // Outside withConnection on purpose: a watcher usually queries again, which needs the lock that
  // has just been released.
  if (st) notify(batch.tables_);
  return st;
}

// All five lists share one batch, so either everything is restored or nothing is. Rows are only
// added or overwritten; those that are not in the lists stay. With five empty lists there is no
// transaction and no notification.
Status Database::restore(const std::vector<models::Profile>& profiles,
                         const std::vector<models::Script>& scripts,
                         const std::vector<models::Rule>& rules,
                         const std::vector<models::ProfileRuleLink>& links,
                         const std::vector<models::ProxyGroup>& groups) {
  if (profiles.empty() && scripts.empty() && rules.empty() && links.empty() && groups.empty()) {
    return {};
  }
  Batch b;
  profiles_.putAllWithBatch(b, profiles);
  scripts_.putAllWithBatch(b, scripts);
  // Rules and links go in together, each rule before the links that refer to it.
  rules_.mergeWithBatch(b, rules, links);
  groups_.putAllWithBatch(b, groups);
  return runBatch(b);
}

Result<int64_t> Database::count(const TableDef& table) {
  int64_t n = 0;
  Status st = withConnection([&](Connection& c) -> Status {
    auto rows = c.query(fmt::format("SELECT COUNT(*) FROM \"{}\"", table.name));
    if (!rows) return Fail(rows.error());
    // COUNT(*) gives one row even for an empty table, so front() is valid.
    n = std::get<int64_t>(rows->front().values()[0]);
    return {};
  });
  if (!st) return Fail(st.error());
  return n;
}

// Writes a single row without a Batch and returns its row id, which a batch operation cannot hand
// back. Watchers are told only after success, outside the lock.
Result<int64_t> Database::put(const Companion& c) {
  int64_t rowid = 0;
  Status st = withConnection([&](Connection& conn) -> Status {
    auto r = upsert(conn, c);
    if (!r) return Fail(r.error());
    rowid = *r;
    return {};
  });
  if (!st) return Fail(st.error());
  notify({std::string(c.table->name)});
  return rowid;
}

// Makes the table match a list: each companion is upserted, then deleteSql removes what the caller
// no longer wants. All of it lands in the caller's batch, so other connections do not see the
// state in between.
void Database::setAll(Batch& b, const TableDef& table, std::vector<Companion> companions,
                      std::string deleteSql, std::vector<SqlValue> deleteParams) {
  for (auto& c : companions) {
    b.add(table.name, [c = std::move(c)](Connection& conn) -> Status {
      auto r = upsert(conn, c);
      if (!r) return Fail(r.error());
      return {};
    });
  }
  b.add(table.name, [sql = std::move(deleteSql), params = std::move(deleteParams)](
                        Connection& conn) { return conn.run(sql, params); });
}

// Ids count upwards and are not reused by this Database. Registering does not call onChange;
// ProfilesDao::watch makes its own first call.
int Database::watch(std::vector<std::string> tables, std::function<void()> onChange) {
  std::lock_guard lock(watchMu_);
  int id = nextWatchId_++;
  watchers_.push_back({id, std::move(tables), std::move(onChange)});
  return id;
}

// A notify that has already copied the callback can still run it after this returns, so what the
// callback uses must outlive such a round.
void Database::unwatch(int id) {
  std::lock_guard lock(watchMu_);
  std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
}

// Copies the matching callbacks under the lock and calls them without it, so a callback may itself
// use watch or unwatch. A watcher of several changed tables is called once, not once for each
// table.
void Database::notify(const std::vector<std::string>& tables) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(watchMu_);
    for (const auto& w : watchers_) {
      bool hit = std::any_of(w.tables.begin(), w.tables.end(), [&](const std::string& t) {
        return std::find(tables.begin(), tables.end(), t) != tables.end();
      });
      if (hit) calls.push_back(w.onChange);
    }
  }
  for (auto& c : calls) c();
}

// ---- ProfilesDao ----

Result<std::vector<models::Profile>> ProfilesDao::query() {
  Result<std::vector<models::Profile>> out;
  Status st = db_.withConnection([&](Connection& c) -> Status {
    // Profiles without an order come last, and the id settles ties so the result is stable. A
    // mapping error is stored in out while the lambda reports success; the caller sees it through
    // out.
    out = mapRows<models::Profile>(
        c.query("SELECT * FROM \"profiles\" ORDER BY \"order\" ASC NULLS LAST, \"id\" ASC"),
        toProfile);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

int ProfilesDao::watch(std::function<void(const Result<std::vector<models::Profile>>&)> cb) {
  // Registers before the first query, so a change that falls between the two is not missed. The
  // callback runs once before this returns, when the caller does not have the id yet, and gets
  // errors as well as lists.
  int id = db_.watch({"profiles"}, [this, cb] { cb(query()); });
  cb(query());
  return id;
}

// Makes the table equal to the list. Three profiles get the orders 0, 1 and 2 whatever their own
// order fields say, and the others are deleted. An empty list deletes every profile, since no id
// is in an empty set.
void ProfilesDao::setAllWithBatch(Batch& b, const std::vector<models::Profile>& profiles) {
  std::vector<Companion> cs;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < profiles.size(); ++i) {
    cs.push_back(toCompanion(profiles[i], static_cast<int64_t>(i)));
    ids.push_back(profiles[i].id);
  }
  // One JSON parameter holds the kept ids, so the statement has no limit on the list's length.
  Database::setAll(
      b, profilesTable(), std::move(cs),
      "DELETE FROM \"profiles\" WHERE \"id\" NOT IN (SELECT value FROM json_each(?))",
      {idsJson(ids)});
}

Status ProfilesDao::setAll(const std::vector<models::Profile>& profiles) {
  Batch b;
  setAllWithBatch(b, profiles);
  return db_.runBatch(b);
}

// Unlike setAllWithBatch, this deletes nothing and stores each profile's own order.
void ProfilesDao::putAllWithBatch(Batch& b, const std::vector<models::Profile>& profiles) {
  for (const auto& p : profiles) {
    addUpsert(b, "profiles", toCompanion(p));
  }
}

// ---- RulesDao ----

namespace {
// Both joined tables have columns named id and order, so each column gets an alias with its
// table's letter. The prefixes "r" and "l" given to RowReader must match these aliases.
constexpr const char* kRuleColumns =
    "r.\"id\" AS \"r.id\", r.\"rule_action\" AS \"r.rule_action\", r.\"content\" AS "
    "\"r.content\", r.\"rule_target\" AS \"r.rule_target\", r.\"rule_provider\" AS "
    "\"r.rule_provider\", r.\"sub_rule\" AS \"r.sub_rule\", r.\"no_resolve\" AS "
    "\"r.no_resolve\", r.\"src\" AS \"r.src\", l.\"order\" AS \"l.order\"";

// The same rule can be linked more than once with different positions, so its order is taken from
// the link that brought it into the result.
Result<models::Rule> ruleWithLinkOrder(const Row& row) {
  auto rule = toRule(row, "r");
  if (!rule) return rule;
  auto order = RowReader(row, "l").optTextValue("order");
  if (!order) return Fail(order.error());
  rule->order = *order;
  return rule;
}
}  // namespace

// Returns the rules linked to this profile in the scene 'custom', sorted by the text order key of
// the link.
Result<std::vector<models::Rule>> RulesDao::queryCustom(int64_t profileId) {
  Result<std::vector<models::Rule>> out;
  Status st = db_.withConnection([&](Connection& c) -> Status {
    out = mapRows<models::Rule>(
        c.query(fmt::format("SELECT {} FROM \"rules\" r INNER JOIN \"profile_rule_mapping\" l "
                            "ON l.\"rule_id\" = r.\"id\" WHERE l.\"profile_id\" = ? AND "
                            "l.\"scene\" = 'custom' ORDER BY l.\"order\" ASC",
                            kRuleColumns),
                {profileId}),
        ruleWithLinkOrder);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// Joins the links that belong to no profile with this profile's 'added' links, then leaves out
// every rule the profile has disabled. The CASE gives NULL for the profile's own links and 1 for
// the shared ones, and SQLite sorts NULL first. With shared rules 5 and 7, added rule 9 and rule 7
// disabled, the result is 9, then 5.
Result<std::vector<models::Rule>> RulesDao::queryAddedRules(int64_t profileId) {
  Result<std::vector<models::Rule>> out;
  Status st = db_.withConnection([&](Connection& c) -> Status {
    out = mapRows<models::Rule>(
        c.query(fmt::format(
                    "SELECT {} FROM \"rules\" r INNER JOIN \"profile_rule_mapping\" l ON "
                    "l.\"rule_id\" = r.\"id\" WHERE (l.\"profile_id\" IS NULL OR "
                    "(l.\"profile_id\" = ? AND l.\"scene\" = 'added')) AND r.\"id\" NOT IN "
                    "(SELECT \"rule_id\" FROM \"profile_rule_mapping\" WHERE \"profile_id\" = ? "
                    "AND \"scene\" = 'disabled') ORDER BY CASE WHEN l.\"profile_id\" IS NULL "
                    "THEN 1 END ASC, l.\"order\" ASC",
                    kRuleColumns),
                {profileId, profileId}),
        ruleWithLinkOrder);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// Gives every link a fresh key, using one run of keys for the whole table. Rows are taken by scene
// and, within a scene, from the highest old order to the lowest, and row i gets key i. It opens no
// transaction, so the caller must provide one.
Status RulesDao::resetOrders(Connection& c) {
  auto rows = c.query(
      "SELECT * FROM \"profile_rule_mapping\" ORDER BY \"scene\" ASC, \"order\" DESC, \"id\" "
      "DESC");
  if (!rows) return Fail(rows.error());
  auto keys = common::Indexing::generateNKeysBetween(static_cast<long>(rows->size()));
  for (size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    auto link = toLink(row);
    if (!link) return Fail(link.error());
    Companion comp = toCompanion(*link, keys[i]);
    auto r = upsert(c, comp);
    if (!r) return Fail(r.error());
    // A row stored under another id than its computed key would otherwise stay behind as a
    // duplicate of the link.
    std::string oldId = sqlValueText(*row.get("id"));
    if (oldId != models::key(*link)) {
      if (auto st = c.run("DELETE FROM \"profile_rule_mapping\" WHERE \"id\" = ?", {oldId}); !st) {
        return st;
      }
    }
  }
  return {};
}

// Wraps the other overload in a batch, which supplies the transaction and then tells the watchers
// of the link table.
Status RulesDao::resetOrders() {
  Batch b;
  b.add("profile_rule_mapping", [this](Connection& c) { return resetOrders(c); });
  return db_.runBatch(b);
}

// Adds or overwrites rules and links without deleting any. The orders stored in the links are
// ignored: new keys are handed out by position, so the caller's list must already be in the wanted
// order.
void RulesDao::mergeWithBatch(Batch& b, const std::vector<models::Rule>& rules,
                              const std::vector<models::ProfileRuleLink>& links) {
  for (const auto& r : rules) {
    addUpsert(b, "rules", toCompanion(r));
  }
  auto keys = common::Indexing::generateNKeysBetween(static_cast<long>(links.size()));
  for (size_t i = 0; i < links.size(); ++i) {
    addUpsert(b, "profile_rule_mapping", toCompanion(links[i], keys[i]));
  }
}

// ---- ProxyGroupsDao ----

Result<std::vector<models::ProxyGroup>> ProxyGroupsDao::query(int64_t profileId) {
  Result<std::vector<models::ProxyGroup>> out;
  Status st = db_.withConnection([&](Connection& c) -> Status {
    // A group without a profile is not returned for any id, because NULL does not equal a bound
    // value in SQL.
    out = mapRows<models::ProxyGroup>(
        c.query("SELECT * FROM \"proxy_groups\" WHERE \"profile_id\" = ? ORDER BY \"order\" ASC "
                "NULLS LAST",
                {profileId}),
        toProxyGroup);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

void ProxyGroupsDao::putAllWithBatch(Batch& b, const std::vector<models::ProxyGroup>& groups) {
  // One run of keys covers the whole list, even when it holds groups of several profiles. Their
  // own order fields are replaced by their place in the list.
  auto keys = common::Indexing::generateNKeysBetween(static_cast<long>(groups.size()));
  for (size_t i = 0; i < groups.size(); ++i) {
    addUpsert(b, "proxy_groups", toCompanion(groups[i], keys[i]));
  }
}

// ---- ScriptsDao ----

Result<std::optional<models::Script>> ScriptsDao::get(int64_t id) {
  Result<std::optional<models::Script>> out;
  Status st = db_.withConnection([&](Connection& c) -> Status {
    auto rows = c.query("SELECT * FROM \"scripts\" WHERE \"id\" = ?", {id});
    if (!rows) return Fail(rows.error());
    // No such script is a success with an empty optional, so callers can tell it apart from a
    // failed query.
    if (rows->empty()) {
      out = std::optional<models::Script>();
      return {};
    }
    auto s = toScript(rows->front());
    if (!s) return Fail(s.error());
    out = std::optional<models::Script>(*s);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

void ScriptsDao::putAllWithBatch(Batch& b, const std::vector<models::Script>& scripts) {
  for (const auto& s : scripts) {
    addUpsert(b, "scripts", toCompanion(s));
  }
}

// ---- IconRecordsDao ----

Status IconRecordsDao::put(const std::string& url) {
  // The time is read when the call is made, not when the operation runs.
  int64_t now = db_.nowMillis();
  Batch b;
  b.add("icon_records", [url, now](Connection& c) -> Status {
    Companion comp{&iconRecordsTable(), {}};
    comp.set("url", url);
    comp.set("last_accessed", now);
    auto r = upsert(c, comp);
    if (!r) return Fail(r.error());
    // Counted after the upsert, so the new row is included. With three rows above kMaxRows, LIMIT
    // is 3 and the three least recently used go.
    auto n = c.query("SELECT COUNT(*) FROM \"icon_records\"");
    if (!n) return Fail(n.error());
    int64_t count = std::get<int64_t>(n->front().values()[0]);
    if (count <= kMaxRows) return {};
    return c.run(
        "DELETE FROM \"icon_records\" WHERE \"url\" IN (SELECT \"url\" FROM \"icon_records\" "
        "ORDER BY \"last_accessed\" ASC LIMIT ?)",
        {count - kMaxRows});
  });
  return db_.runBatch(b);
}

// A url that is already stored keeps its old last_accessed, where put would renew it. The check
// ends before put starts because put takes the connection through its own batch.
Status IconRecordsDao::putIfAbsent(const std::string& url) {
  bool present = false;
  Status st = db_.withConnection([&](Connection& c) -> Status {
    auto rows = c.query("SELECT 1 FROM \"icon_records\" WHERE \"url\" = ?", {url});
    if (!rows) return Fail(rows.error());
    present = !rows->empty();
    return {};
  });
  if (!st) return st;
  if (present) return {};
  return put(url);
}

}  // namespace velora::database
