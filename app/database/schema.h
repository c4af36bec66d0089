// The stored form of the application's database: table definitions (from which the table
// statements, upserts and write checks are derived), the indexes, companions and converters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/database/sqlite.h"
#include "app/models/codec.h"
#include "app/models/profile.h"

namespace velora::database {

struct ColumnDef {
  std::string_view name;
  std::string_view type;  // INTEGER or TEXT
  bool nullable;
  bool required;               // must be given on insert (the rowid keys excepted)
  std::string_view defaultSql;  // e.g. "DEFAULT 0"
  std::string_view constraint;  // CHECK or REFERENCES clause
  bool converted;               // written through a converter (not examined by the check)
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::string_view primaryKey;

  // CREATE TABLE IF NOT EXISTS "name" (<columns>, PRIMARY KEY ("key"));
  std::string createStatement() const;
  // The definition of one column, as in the table statement.
  std::string columnDefinition(const ColumnDef& c) const;
  const ColumnDef* column(std::string_view name) const;
};

const TableDef& profilesTable();
const TableDef& scriptsTable();
const TableDef& rulesTable();
const TableDef& profileRuleLinksTable();
const TableDef& proxyGroupsTable();
const TableDef& iconRecordsTable();
// The six tables in creation order.
const std::vector<const TableDef*>& allTables();

struct IndexDef {
  std::string_view name;
  std::string_view statement;
};
const IndexDef& idxRuleTarget();
// The four indexes in creation order.
const std::vector<IndexDef>& allIndexes();

inline constexpr int kSchemaVersion = 3;

// A partial row for a write: exactly the columns that are present, already converted. A present
// NULL stays NULL.
struct Companion {
  const TableDef* table = nullptr;
  std::vector<std::pair<std::string, SqlValue>> columns;

  void set(std::string_view column, SqlValue v) { columns.emplace_back(column, std::move(v)); }
  const SqlValue* get(std::string_view column) const;
};

// The check before a write: present NOT NULL columns must not be NULL, and an insert must give
// every required column. Converted columns are left to SQLite's constraints.
Status checkCompanion(const Companion& c, bool isInsert);

// INSERT ... ON CONFLICT (key) DO UPDATE SET every given column; returns the row id.
Result<int64_t> upsert(Connection& conn, const Companion& c);

// ---- Converters between application values and column contents ----
namespace models = velora::models;

SqlValue optText(const std::optional<std::string>& v);
SqlValue optInt(const std::optional<int64_t>& v);
SqlValue optBool(const std::optional<bool>& v);
SqlValue dateTimeValue(models::DateTime t);  // whole seconds, fraction dropped
std::string stringSetToColumn(const models::OrderedSet<std::string>& s);
std::string stringMapToColumn(const models::OrderedMap<std::string, std::string>& m);
std::string stringListToColumn(const std::vector<std::string>& l);
SqlValue subscriptionInfoToColumn(const std::optional<models::SubscriptionInfo>& s);

// Reading a row: each value by its declared type, then through the column's converter.
class RowReader {
 public:
  RowReader(const Row& row, std::string_view prefix = {}) : row_(row), prefix_(prefix) {}
  Result<int64_t> integer(std::string_view col) const;
  Result<std::optional<int64_t>> optInteger(std::string_view col) const;
  Result<std::string> text(std::string_view col) const;
  Result<std::optional<std::string>> optTextValue(std::string_view col) const;
  Result<bool> boolean(std::string_view col) const;
  Result<std::optional<bool>> optBoolean(std::string_view col) const;
  Result<models::DateTime> dateTime(std::string_view col) const;
  Result<std::optional<models::DateTime>> optDateTime(std::string_view col) const;
  Result<models::OrderedSet<std::string>> stringSet(std::string_view col) const;
  Result<models::OrderedMap<std::string, std::string>> stringMap(std::string_view col) const;
  Result<std::optional<std::vector<std::string>>> stringList(std::string_view col) const;
  Result<std::optional<models::SubscriptionInfo>> subscriptionInfo(std::string_view col) const;
  template <models::Enumeration E>
  Result<E> byName(std::string_view col) const {
    auto t = text(col);
    if (!t) return Fail(t.error());
    return models::enumFromName<E>(*t);
  }
  template <models::Enumeration E>
  Result<std::optional<E>> optByName(std::string_view col) const {
    auto t = optTextValue(col);
    if (!t) return Fail(t.error());
    if (!*t) return std::optional<E>();
    auto e = models::enumFromName<E>(**t);
    if (!e) return Fail(e.error());
    return std::optional<E>(*e);
  }

 private:
  Result<const SqlValue*> raw(std::string_view col) const;
  const Row& row_;
  std::string prefix_;
};

}  // namespace velora::database
