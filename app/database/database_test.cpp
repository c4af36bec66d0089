/*
 * Exercises the database against real SQLite files in throwaway directories, covering creation,
 * upgrades from older schemas, atomic batches, value mapping, the data access objects and
 * optimistic writes. Upgrade tests write an old file with plain SQLite, then let the first
 * statement on a Database open and upgrade it. Results are checked along two paths: through the
 * same Database, or by a text snapshot taken over a separate read-only connection, which sees
 * committed data only. Locals that callbacks capture by reference must outlive the calls that run
 * those callbacks, so declaration order and the clearing of hooks matter.
 */
#include "app/database/database.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "app/database/optimistic.h"
#include "app/models/test_util.h"

namespace velora::database {
namespace {

namespace fs = std::filesystem;
using models::Profile;
using models::ProfileRuleLink;
using models::ProxyGroup;
using models::Rule;
using models::RuleScene;

// Owns one unique directory for the length of a test. Declare it before any Database that uses it:
// locals are destroyed in reverse order, so the connection closes before the directory is removed.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velora-db-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs the writable buffer of t
    // rather than a constant string.
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Builds a database file from SQL text, as an older version of the application left it.
void buildFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  // err stays null when the script succeeds, and sqlite3_free accepts null.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Everything a file holds that the tests compare: schema, version and all rows of each table.
std::string snapshot(const std::string& path) {
  sqlite3* db = nullptr;
  // Read-only mode keeps the comparison from changing the file, and a missing file is an error
  // here instead of being created empty.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::ostringstream out;
  auto dump = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    // A statement that does not compile leaves its error text in the snapshot, so the problem
    // shows up in the comparison instead of passing as an empty table.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out << "<" << sqlite3_errmsg(db) << ">\n";
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // An SQL NULL and the text "NULL" look the same in the output.
        out << (t ? reinterpret_cast<const char*>(t) : "NULL") << "|";
      }
      out << "\n";
    }
    sqlite3_finalize(st);
  };
  // The version must stay the first line: tests look for "3|" at position 0 and cut the text at
  // the first newline to compare everything but the version.
  dump("PRAGMA user_version");
  // Ordering by rowid keeps the schema entries in stored order, so two snapshots of an unchanged
  // file are equal as strings.
  dump("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> tables;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The names are collected before the rows are dumped, which lets the tables be written in
      // name order whatever order they were created in.
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  for (const auto& t : tables) dump("SELECT * FROM \"" + t + "\" ORDER BY rowid");
  sqlite3_close(db);
  return out.str();
}

// Returns the schema statements as the open database holds them; the call itself triggers creation
// or upgrade if nothing ran before. Indexes that SQLite makes by itself for UNIQUE or PRIMARY KEY
// have a NULL sql and are filtered out, since no statement in a fixture matches them.
std::vector<std::string> masterSql(Database& db) {
  std::vector<std::string> out;
  auto st = db.withConnection([&](Connection& c) -> Status {
    auto rows = c.query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) out.push_back(sqlValueText(r.values()[0]));
    return {};
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

// Runs a query through the Database and turns the values into text, with NULL as "NULL". A failed
// query is recorded as a non-fatal failure and yields an empty result, so callers that index row 0
// rely on the query succeeding.
std::vector<std::vector<std::string>> queryAll(Database& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  EXPECT_TRUE(db.withConnection([&](Connection& c) -> Status {
    auto rows = c.query(sql);
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      std::vector<std::string> row;
      for (const auto& v : r.values()) row.push_back(sqlValueText(v));
      out.push_back(row);
    }
    return {};
  }));
  return out;
}

// Splits a fixture into its non-blank lines. Comparing the result with masterSql works only while
// the fixture keeps one statement per line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Builds a minimal profile with a fixed one-hour update interval. Without an order the column is
// stored as NULL, which sorts last.
Profile profile(int64_t id, std::string label, std::optional<int64_t> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = std::move(label);
  p.autoUpdateDuration = std::chrono::hours(1);
  p.order = order;
  return p;
}

// The line must be a valid rule such as "MATCH,X", because the parse result is dereferenced
// without a check.
Rule rule(int64_t id, std::string line) { return *Rule::parse(line, id); }

TEST(DatabaseSchemaTest, FreshFileHasExactDdlVersionAndMode) {
  TempDir dir;
  std::string path = dir.file("database.sqlite");
  Database db(path);
  EXPECT_FALSE(fs::exists(path));  // nothing opens before the first statement
  // Counting is the first statement, so it is what creates the file.
  ASSERT_TRUE(db.count(profilesTable()));
  EXPECT_EQ(masterSql(db), lines(testing::readFixture("schema_v3.sql")));
  EXPECT_EQ(queryAll(db, "PRAGMA user_version")[0][0], "3");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every statement naming the order column must quote it.
  EXPECT_FALSE(db.withConnection(
      [](Connection& c) { return c.run("SELECT order FROM proxy_groups"); }));
}

TEST(DatabaseSchemaTest, UpgradeFromVersion1) {
  TempDir dir;
  std::string path = dir.file("database.sqlite");
  buildFile(path, testing::readFixture("schema_v1.sql"));
  Database db(path);
  // This first query runs the whole upgrade. Link ids join the profile, rule and scene with
  // underscores and omit absent parts, so "4" is a global link without a scene and "3_custom" has
  // a scene but no profile.
  auto links = queryAll(db, "SELECT id, \"order\" FROM profile_rule_mapping ORDER BY \"order\"");
  EXPECT_EQ(links, (std::vector<std::vector<std::string>>{
                       {"4", "a0"}, {"7_1_added", "a1"}, {"7_2_added", "a2"}, {"3_custom", "a3"}}));
  // The old single text of a rule is now spread over columns. Rule 4 keeps its nested commas
  // together in one content column, and rule 3 has no content and therefore holds NULL.
  auto rules = queryAll(db, "SELECT * FROM rules ORDER BY id");
  EXPECT_EQ(rules, (std::vector<std::vector<std::string>>{
                       {"1", "DOMAIN_SUFFIX", "example.com", "PROXY", "NULL", "NULL", "0", "0"},
                       {"2", "GEOIP", "CN", "DIRECT", "NULL", "NULL", "1", "0"},
                       {"3", "DOMAIN", "NULL", "DIRECT", "NULL", "NULL", "0", "0"},
                       {"4", "AND", "((NETWORK,UDP),(DST-PORT,443))", "REJECT", "NULL", "NULL",
                        "0", "0"}}));
  auto sql = masterSql(db);
  auto has = [&](std::string_view needle) {
    return std::any_of(sql.begin(), sql.end(),
                       [&](const std::string& s) { return s.find(needle) != s.npos; });
  };
  EXPECT_TRUE(has("CREATE INDEX idx_rule_target ON rules (rule_target)"));
  EXPECT_FALSE(has("idx_profile_scene_order"));
  EXPECT_TRUE(has("CREATE TABLE \"proxy_groups\""));
  EXPECT_TRUE(has("CREATE TABLE \"icon_records\""));
  EXPECT_TRUE(has("\"match_target\" TEXT NULL"));
  // The column that held the one-piece rule text must be gone from the schema, not just unused.
  EXPECT_FALSE(has("\"value\""));
  EXPECT_EQ(queryAll(db, "PRAGMA user_version")[0][0], "3");
  // The old profile reads through the new schema.
  auto profiles = db.profilesDao().query();
  ASSERT_TRUE(profiles) << profiles.error().Text();
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].subscriptionInfo, (models::SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ((*profiles)[0].autoUpdateDuration, std::chrono::hours(24));
  auto added = db.rulesDao().queryAddedRules(7);
  ASSERT_TRUE(added);
  std::vector<int64_t> ids;
  for (const auto& r : *added) ids.push_back(r.id);
  // Profile 7's own added rules 1 (a1) and 2 (a2) come first, although the global rule 4 has the
  // smaller key a0. The global ones follow by key: 4 (a0), then 3 (a3).
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 4, 3}));
}

TEST(DatabaseSchemaTest, UpgradeFromVersion1WithoutRules) {
  TempDir dir;
  std::string path = dir.file("database.sqlite");
  std::string sql = testing::readFixture("schema_v1.sql");
  // Keep only the statements that do not touch rules.
  std::string kept;
  std::istringstream in(sql);
  for (std::string l; std::getline(in, l);) {
    // rfind with position 0 is a prefix test. It drops whole statements only because the fixture
    // puts each of these on a single line.
    if (l.rfind("CREATE TABLE \"rules\"", 0) != 0 && l.rfind("INSERT INTO rules", 0) != 0 &&
        l.rfind("INSERT INTO profile_rule_mapping", 0) != 0) {
      kept += l + "\n";
    }
  }
  buildFile(path, kept);
  Database db(path);
  auto master = masterSql(db);
  // The index 2 picks the third statement of the current schema and so depends on the statement
  // order in the fixture.
  EXPECT_NE(std::find(master.begin(), master.end(), lines(testing::readFixture("schema_v3.sql"))[2]),
            master.end());
  // Unlike the upgrade of a file that has rules, this path must leave no index on the rule target.
  for (const auto& s : master) EXPECT_EQ(s.find("idx_rule_target"), std::string::npos);
}

TEST(DatabaseSchemaTest, UpgradeFromVersion2) {
  TempDir dir;
  std::string path = dir.file("database.sqlite");
  buildFile(path, testing::readFixture("schema_v2.sql"));
  std::string before = snapshot(path);
  {
    Database db(path);
    auto profiles = db.profilesDao().query();
    ASSERT_TRUE(profiles) << profiles.error().Text();
    // Rows that existed before the column was added read as having no value.
    EXPECT_EQ((*profiles)[0].matchTarget, std::nullopt);
  }
  std::string after = snapshot(path);
  EXPECT_NE(after.find("\"match_target\" TEXT NULL"), std::string::npos);
  EXPECT_EQ(after.rfind("3|", 0), 0u);

  // A version-2 file that already has the column is left as it is, version aside.
  std::string path2 = dir.file("other.sqlite");
  // Adding a column that already exists is an error in SQLite, so the upgrade has to look before
  // it adds.
  buildFile(path2, testing::readFixture("schema_v2.sql") +
                       "ALTER TABLE \"profiles\" ADD COLUMN \"match_target\" TEXT NULL;");
  std::string before2 = snapshot(path2);
  { ASSERT_TRUE(Database(path2).count(rulesTable())); }
  std::string after2 = snapshot(path2);
  // Cutting both texts at their first newline leaves out the version line; schema and rows must
  // match exactly.
  EXPECT_EQ(before2.substr(before2.find('\n')), after2.substr(after2.find('\n')));
  EXPECT_EQ(after2.rfind("3|", 0), 0u);
}

TEST(DatabaseSchemaTest, FailedUpgradeLeavesFileIntact) {
  TempDir dir;
  std::string path = dir.file("database.sqlite");
  // A rule whose text is NULL cannot be split into columns and makes the upgrade fail partway.
  buildFile(path, testing::readFixture("schema_v1.sql") +
                      "INSERT INTO rules VALUES (9, NULL);");
  std::string before = snapshot(path);
  Database db(path);
  auto r = db.profilesDao().query();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("rule 9 has no value"), std::string::npos);
  // Version, schema and rows are all as before, so the upgrade steps must share one transaction
  // that is undone on error.
  EXPECT_EQ(snapshot(path), before);
}

TEST(DatabaseWriteTest, InjectedFailureMidBatchChangesNothing) {
  TempDir dir;
  std::string path = dir.file("database.sqlite");
  Database db(path);
  ASSERT_TRUE(db.restore({profile(1, "a")}, {}, {rule(1, "MATCH,X")},
                         {{1, 1, RuleScene::added, {}}}, {}));
  std::string before = snapshot(path);
  int inserts = 0;
  db.setStatementHook([&](std::string_view sql) -> Status {
    // The counter sits behind the prefix test, so only INSERT statements advance it. The batch
    // carries five rows (two profiles, two rules, one link); refusing the fourth INSERT means
    // three have already run and must be undone.
    if (sql.rfind("INSERT", 0) == 0 && ++inserts == 4) return Fail("injected failure");
    return {};
  });
  std::vector<Profile> profiles{profile(1, "renamed"), profile(2, "b")};
  auto st = db.restore(profiles, {}, {rule(2, "DOMAIN,a,B"), rule(3, "DOMAIN,c,D")},
                       {{2, 2, RuleScene::custom, {}}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "injected failure");
  // A count still at 4 shows that no further INSERT was tried after the failure.
  EXPECT_EQ(inserts, 4);
  // The hook refers to inserts, which is destroyed before db, so it is removed while both still
  // exist.
  db.setStatementHook({});
  EXPECT_EQ(snapshot(path), before);
}

TEST(DatabaseWriteTest, ConvertersAndChecks) {
  TempDir dir;
  Database db(dir.file("database.sqlite"));
  Profile p = profile(5, "p");
  // This is 1700000000.999999 seconds. The column holds whole seconds and the fraction is cut, not
  // rounded, so 1700000000 comes back.
  p.lastUpdateDate = models::DateTime(std::chrono::microseconds(1700000000999999));
  // Inserting "b" before "a" shows that the set keeps insertion order through storage; a sorted
  // set would give ["a","b"].
  p.unfoldSet.insert("b");
  p.unfoldSet.insert("a");
  ASSERT_TRUE(db.put(toCompanion(p)));
  ASSERT_TRUE(db.put(toCompanion(profile(6, "q"))));
  auto rows = queryAll(db, "SELECT id, subscription_info, selected_map, unfold_set, "
                           "last_update_date FROM profiles ORDER BY id");
  EXPECT_EQ(rows[0], (std::vector<std::string>{"5", "NULL", "{}", R"(["b","a"])", "1700000000"}));
  EXPECT_EQ(rows[1][3], "[]");
  auto back = db.profilesDao().query();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].unfoldSet.items(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ((*back)[0].lastUpdateDate,
            models::DateTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ((*back)[0].subscriptionInfo, std::nullopt);

  ProxyGroup none, empty;
  none.id = 1;
  none.name = "n";
  empty.id = 2;
  empty.name = "e";
  empty.profileId = 5;
  none.profileId = 5;
  // An absent list and an empty one are different values: the first is stored as NULL, the second
  // as "[]", and both must survive the round trip.
  empty.proxies = std::vector<std::string>{};
  Batch b;
  db.proxyGroupsDao().putAllWithBatch(b, {none, empty});
  ASSERT_TRUE(db.runBatch(b));
  EXPECT_EQ(queryAll(db, "SELECT proxies FROM proxy_groups ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"NULL"}, {"[]"}}));
  auto groups = db.proxyGroupsDao().query(5);
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[0].proxies, std::nullopt);
  EXPECT_EQ((*groups)[1].proxies, std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  // Stored forms that cannot be mapped fail the query.
  struct Bad {
    const char* update;
    // Selects the reader that must fail: "groups" queries the proxy groups of profile 5, other
    // text queries the profiles.
    const char* query;
  } bad[] = {
      {"UPDATE proxy_groups SET type = 'direct' WHERE id = 1", "groups"},
      {"UPDATE proxy_groups SET type = 'url-test', proxies = '{}' WHERE id = 1", "groups"},
      {"UPDATE profiles SET unfold_set = '[1]' WHERE id = 5", "profiles"},
      {"UPDATE profiles SET subscription_info = '{\"upload\":\"x\"}' WHERE id = 5", "profiles"},
      {"UPDATE profiles SET overwrite_type = 'Standard' WHERE id = 5", "profiles"},
  };
  // Each case damages a row inside a savepoint and undoes it, so one bad value cannot cause the
  // failure expected of the next case.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.update);
    ASSERT_TRUE(db.withConnection([&](Connection& conn) {
      return conn.run(std::string("SAVEPOINT s"));
    }));
    ASSERT_TRUE(db.withConnection([&](Connection& conn) { return conn.run(c.update); }));
    if (std::string(c.query) == "groups") {
      EXPECT_FALSE(db.proxyGroupsDao().query(5));
    } else {
      EXPECT_FALSE(db.profilesDao().query());
    }
    ASSERT_TRUE(db.withConnection([&](Connection& conn) {
      return conn.run(std::string("ROLLBACK TO s"));
    }));
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE ends it, and with it
    // the transaction it started.
    ASSERT_TRUE(db.withConnection([&](Connection& conn) { return conn.run("RELEASE s"); }));
  }
  ASSERT_TRUE(db.withConnection([](Connection& c) {
    return c.run("UPDATE profiles SET subscription_info = '{\"upload\":2.9}' WHERE id = 6");
  }));
  auto sub = db.profilesDao().query();
  ASSERT_TRUE(sub);
  // Fractions are cut, so 2.9 becomes 2, and keys missing from the JSON read as 0. Index 1 is
  // profile 6 because neither profile has an order and the id decides.
  EXPECT_EQ((*sub)[1].subscriptionInfo, (models::SubscriptionInfo{2, 0, 0, 0}));

  // Rules: stored by member name, flags default to false.
  ASSERT_TRUE(db.put(toCompanion(rule(10, "DOMAIN-SUFFIX,x.com,P"))));
  // Columns left out of a companion are left out of the INSERT, so the table's own defaults supply
  // 0 for both flags.
  Companion bare{&rulesTable(), {}};
  bare.set("id", int64_t(11));
  bare.set("rule_action", std::string("MATCH"));
  ASSERT_TRUE(db.put(bare));
  EXPECT_EQ(queryAll(db, "SELECT rule_action, no_resolve, src FROM rules ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"DOMAIN_SUFFIX", "0", "0"},
                                                   {"MATCH", "0", "0"}}));

  // The check refuses a missing required column; a missing converted one is left to SQLite.
  Companion noLabel = toCompanion(profile(20, "x"));
  // The entry is removed instead of being set to NULL, because the check concerns columns that are
  // absent.
  std::erase_if(noLabel.columns, [](const auto& kv) { return kv.first == "label"; });
  auto r1 = db.put(noLabel);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().Text().find("label: This value was required"), std::string::npos);
  Companion noUnfold = toCompanion(profile(21, "x"));
  std::erase_if(noUnfold.columns, [](const auto& kv) { return kv.first == "unfold_set"; });
  auto r2 = db.put(noUnfold);
  ASSERT_FALSE(r2);
  // This message comes from SQLite itself, which shows that the row passed the companion check and
  // was stopped by the table constraint.
  EXPECT_NE(r2.error().Text().find("NOT NULL constraint failed: profiles.unfold_set"),
            std::string::npos);
}

TEST(DaoTest, ProfilesOrderSetAllAndWatch) {
  TempDir dir;
  Database db(dir.file("database.sqlite"));
  std::vector<std::vector<int64_t>> seen;
  // The callback fires once during this call with the empty table, which gives seen its first
  // entry.
  db.profilesDao().watch([&](const Result<std::vector<Profile>>& r) {
    ASSERT_TRUE(r);
    std::vector<int64_t> ids;
    for (const auto& p : *r) ids.push_back(p.id);
    seen.push_back(ids);
  });
  Batch b;
  db.profilesDao().putAllWithBatch(
      b, {profile(1, "a", 2), profile(2, "b", std::nullopt), profile(3, "c", 0),
          profile(4, "d", 2), profile(0, "e", std::nullopt)});
  ASSERT_TRUE(db.runBatch(b));
  // One delivery came from registering and one from the batch: five upserted rows cause a single
  // notification after the commit.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].empty());
  // Order 0 puts 3 first, 1 and 4 share order 2 and are sorted by id, and 0 and 2 have no order
  // and come last, again by id.
  EXPECT_EQ(seen[1], (std::vector<int64_t>{3, 1, 4, 0, 2}));

  auto all = *db.profilesDao().query();
  all.erase(all.begin() + 1);  // drop profile 1
  ASSERT_TRUE(db.profilesDao().setAll(all));
  // Positions in the list replace the earlier orders 0, 2, NULL and NULL with 0 to 3, and profile
  // 1, absent from the list, is deleted.
  EXPECT_EQ(queryAll(db, "SELECT id, \"order\" FROM profiles ORDER BY \"order\""),
            (std::vector<std::vector<std::string>>{{"3", "0"}, {"4", "1"}, {"0", "2"}, {"2", "3"}}));
  EXPECT_EQ(seen.back(), (std::vector<int64_t>{3, 4, 0, 2}));
  // An empty list is a valid target state and clears the table.
  ASSERT_TRUE(db.profilesDao().setAll({}));
  EXPECT_EQ(*db.count(profilesTable()), 0);
  EXPECT_TRUE(seen.back().empty());
}

TEST(DaoTest, AddedRulesCustomRulesAndResetOrders) {
  TempDir dir;
  Database db(dir.file("database.sqlite"));
  std::vector<Rule> rules{rule(1, "MATCH,A"), rule(2, "DOMAIN,b,B"), rule(3, "DOMAIN,c,C"),
                          rule(4, "DOMAIN,d,D"), rule(5, "DOMAIN,e,E")};
  // Global links get the smaller keys here; the profile's own added rules must still come first.
  std::vector<ProfileRuleLink> links{{std::nullopt, 1, std::nullopt, {}},
                                     {std::nullopt, 4, RuleScene::added, {}},
                                     {7, 2, RuleScene::added, {}},
                                     {7, 1, RuleScene::disabled, {}},
                                     {8, 3, RuleScene::added, {}},
                                     {7, 5, RuleScene::added, {}},
                                     {7, 3, RuleScene::custom, {}},
                                     {7, 2, RuleScene::custom, {}}};
  // The restore numbers the links in list order, from a0 for the global link of rule 1 to a7 for
  // the last custom link of profile 7. The expectations below rest on these keys.
  ASSERT_TRUE(db.restore({profile(7, "p"), profile(8, "q")}, {}, rules, links, {}));
  EXPECT_EQ(queryAll(db, "SELECT id, \"order\" FROM profile_rule_mapping ORDER BY rowid")[0],
            (std::vector<std::string>{"1", "a0"}));
  auto added = db.rulesDao().queryAddedRules(7);
  ASSERT_TRUE(added);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& r : *added) got.emplace_back(r.id, r.order.value_or("-"));
  // Rules 2 (a2) and 5 (a5) are the profile's own and precede the global rule 4 (a1). Global rule
  // 1 (a0) is missing because profile 7 disables it, and rule 3 is added for profile 8 only. The
  // order shown is that of the link.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{{2, "a2"}, {5, "a5"}, {4, "a1"}}));
  auto custom = db.rulesDao().queryCustom(7);
  ASSERT_TRUE(custom);
  ASSERT_EQ(custom->size(), 2u);
  // Rule 3 has key a6 and rule 2 has a7, so link order wins over rule id.
  EXPECT_EQ((*custom)[0].id, 3);
  EXPECT_EQ((*custom)[1].id, 2);

  // Scenes now follow one another as none, added, custom, disabled, while the sequence inside a
  // scene is reversed. The added links held a5, a4, a2 and a1 for 7_5, 8_3, 7_2 and 4, and become
  // a1 to a4 in that descending order.
  ASSERT_TRUE(db.rulesDao().resetOrders());
  EXPECT_EQ(
      queryAll(db, "SELECT id, \"order\" FROM profile_rule_mapping ORDER BY \"order\""),
      (std::vector<std::vector<std::string>>{{"1", "a0"},
                                             {"7_5_added", "a1"},
                                             {"8_3_added", "a2"},
                                             {"7_2_added", "a3"},
                                             {"4_added", "a4"},
                                             {"7_2_custom", "a5"},
                                             {"7_3_custom", "a6"},
                                             {"7_1_disabled", "a7"}}));
}

TEST(DaoTest, ScriptsGroupsAndIcons) {
  TempDir dir;
  int64_t now = 1000;
  // The clock reads now by reference, so a test sets the time by assigning to it.
  Database db(dir.file("database.sqlite"), [&] { return now; });
  Batch b;
  models::Script s{3, "s", models::DateTime(std::chrono::seconds(100))};
  db.scriptsDao().putAllWithBatch(b, {s});
  ASSERT_TRUE(db.runBatch(b));
  EXPECT_EQ(*db.scriptsDao().get(3), std::optional<models::Script>(s));
  // An unknown id is a successful lookup without a value, not an error.
  EXPECT_EQ(*db.scriptsDao().get(4), std::nullopt);

  // The 1001 URLs get times 1000 to 2000, one millisecond apart. The last put exceeds the limit by
  // one row, and the oldest, icon/0, is trimmed.
  for (int i = 0; i < 1001; ++i) {
    now = 1000 + i;
    ASSERT_TRUE(db.iconRecordsDao().put("https://icon/" + std::to_string(i)));
  }
  EXPECT_EQ(*db.count(iconRecordsTable()), 1000);
  EXPECT_TRUE(queryAll(db, "SELECT 1 FROM icon_records WHERE url = 'https://icon/0'").empty());
  now = 5000;
  ASSERT_TRUE(db.iconRecordsDao().putIfAbsent("https://icon/5"));
  // The time is still 1000 + 5 although the clock says 5000, so a known URL is not refreshed.
  EXPECT_EQ(queryAll(db, "SELECT last_accessed FROM icon_records WHERE url = 'https://icon/5'"),
            (std::vector<std::vector<std::string>>{{"1005"}}));
  // A URL not yet recorded does go through put, trimming included: the table reaches 1001 rows and
  // loses icon/1, by now the oldest.
  ASSERT_TRUE(db.iconRecordsDao().putIfAbsent("https://icon/new"));
  EXPECT_TRUE(queryAll(db, "SELECT 1 FROM icon_records WHERE url = 'https://icon/1'").empty());
  EXPECT_EQ(*db.count(iconRecordsTable()), 1000);
}

TEST(OptimisticTest, RollbackByIdentity) {
  using List = std::vector<Profile>;
  auto previous = std::make_shared<const List>(List{profile(1, "a")});
  Shared<List> value = previous;
  // These two callbacks stand for the state holder: one reads the current list, the other replaces
  // it.
  auto current = [&] { return value; };
  auto apply = [&](Shared<List> v) { value = v; };
  testing::LogCapture logs;
  int notices = 0;
  // The notifier is set outside this test's scope and captures a local, so it has to be cleared
  // before the test ends.
  setNotifier([&](std::string_view level, std::string_view text) {
    ++notices;
    EXPECT_EQ(level, "error");
    EXPECT_EQ(text, "Failed to save the change; it has been rolled back");
  });

  // A failing write with no change in between restores the previous value.
  auto next = std::make_shared<const List>(List{profile(1, "b")});
  auto st = persistOptimistically<List>(previous, next, current, apply, [&]() -> Status {
    EXPECT_EQ(value, next);  // watchers already see the new value while the write runs
    return Fail("disk full");
  });
  ASSERT_FALSE(st);
  reportOptimisticFailure(st.error(), "#0 stack");
  EXPECT_EQ(value, previous);
  EXPECT_EQ(notices, 1);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "[APP] Optimistic database write failed: disk full, #0 stack");

  // A change made while the write ran survives its failure, even when equal to the old value.
  auto newer = std::make_shared<const List>(*previous);
  st = persistOptimistically<List>(previous, next, current, apply, [&]() -> Status {
    value = newer;
    return Fail("disk full");
  });
  ASSERT_FALSE(st);
  // Comparing the raw pointers proves that the newer object itself stayed, which equal contents
  // could not show.
  EXPECT_EQ(value.get(), newer.get());
  // A successful write keeps the new value.
  ASSERT_TRUE(persistOptimistically<List>(previous, next, current, apply, [] { return Status(); }));
  EXPECT_EQ(value, next);
  setNotifier({});
}

}  // namespace
}  // namespace velora::database
