/*
 * Holds the table layouts as data and derives the rest from them: the CREATE statements, the check
 * before a write and the upsert text all walk the same column lists. On the way in, converters
 * turn application values into column contents, a Companion gathers them, and upsert checks it
 * before building one parameterised statement. On the way out, RowReader looks a cell up by name,
 * deals with NULL, converts the type and, for structured columns, parses JSON text. Failures in
 * both directions are passed up as Fail results.
 */
#include "app/database/schema.h"

#include <cmath>

#include <fmt/format.h>

namespace velora::database {

namespace {
// Readable names for the three bool fields of ColumnDef. The tables fill those fields by position,
// so a flag put in the wrong slot still compiles and silently changes the schema or the check.
constexpr bool kNull = true;
constexpr bool kNotNull = false;
constexpr bool kReq = true;
constexpr bool kOpt = false;
constexpr bool kConv = true;
constexpr bool kPlain = false;
}  // namespace

// Joins the parts in the order SQLite expects, for example "src" INTEGER NOT NULL DEFAULT 0 CHECK
// ("src" IN (0, 1)). The name is quoted because some columns, such as "order", are SQL keywords.
std::string TableDef::columnDefinition(const ColumnDef& c) const {
  std::string s = fmt::format("\"{}\" {} {}", c.name, c.type, c.nullable ? "NULL" : "NOT NULL");
  if (!c.defaultSql.empty()) s += " " + std::string(c.defaultSql);
  if (!c.constraint.empty()) s += " " + std::string(c.constraint);
  return s;
}

// Each column ends with a comma and a space, which is valid because the PRIMARY KEY clause always
// follows the last one. IF NOT EXISTS leaves an existing table untouched, so editing a column list
// does not alter a database that already has the table.
std::string TableDef::createStatement() const {
  std::string s = fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (", name);
  for (const auto& c : columns) s += columnDefinition(c) + ", ";
  s += fmt::format("PRIMARY KEY (\"{}\"));", primaryKey);
  return s;
}

// Returns a pointer into the columns vector, or nullptr for an unknown name; it stays valid only
// while the vector is unchanged.
const ColumnDef* TableDef::column(std::string_view n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// The table is built on the first call and lives until the program ends, so references and
// pointers to it may be kept. The id is NOT NULL yet not required: an INTEGER primary key is
// SQLite's rowid, which SQLite assigns when an insert leaves it out.
const TableDef& profilesTable() {
  static const TableDef t{
      "profiles",
      {
          {"id", "INTEGER", kNotNull, kOpt, "", "", kPlain},
          {"label", "TEXT", kNotNull, kReq, "", "", kPlain},
          {"current_group_name", "TEXT", kNull, kOpt, "", "", kPlain},
          {"url", "TEXT", kNotNull, kReq, "", "", kPlain},
          {"last_update_date", "INTEGER", kNull, kOpt, "", "", kPlain},
          {"overwrite_type", "TEXT", kNotNull, kReq, "", "", kConv},
          {"script_id", "INTEGER", kNull, kOpt, "", "", kPlain},
          {"match_target", "TEXT", kNull, kOpt, "", "", kPlain},
          {"auto_update_duration_millis", "INTEGER", kNotNull, kReq, "", "", kPlain},
          {"subscription_info", "TEXT", kNull, kOpt, "", "", kConv},
          {"auto_update", "INTEGER", kNotNull, kReq, "", "CHECK (\"auto_update\" IN (0, 1))",
           kPlain},
          {"selected_map", "TEXT", kNotNull, kReq, "", "", kConv},
          {"unfold_set", "TEXT", kNotNull, kReq, "", "", kConv},
          {"order", "INTEGER", kNull, kOpt, "", "", kPlain},
      },
      "id"};
  return t;
}

const TableDef& scriptsTable() {
  static const TableDef t{"scripts",
                          {
                              {"id", "INTEGER", kNotNull, kOpt, "", "", kPlain},
                              {"label", "TEXT", kNotNull, kReq, "", "", kPlain},
                              {"last_update_time", "INTEGER", kNotNull, kReq, "", "", kPlain},
                          },
                          "id"};
  return t;
}

// The two flags are NOT NULL but not required, because DEFAULT 0 fills them in when an insert
// omits them. If an upsert hits an existing row instead, an omitted flag keeps its stored value.
const TableDef& rulesTable() {
  static const TableDef t{
      "rules",
      {
          {"id", "INTEGER", kNotNull, kOpt, "", "", kPlain},
          {"rule_action", "TEXT", kNotNull, kReq, "", "", kConv},
          {"content", "TEXT", kNull, kOpt, "", "", kPlain},
          {"rule_target", "TEXT", kNull, kOpt, "", "", kPlain},
          {"rule_provider", "TEXT", kNull, kOpt, "", "", kPlain},
          {"sub_rule", "TEXT", kNull, kOpt, "", "", kPlain},
          {"no_resolve", "INTEGER", kNotNull, kOpt, "DEFAULT 0", "CHECK (\"no_resolve\" IN (0, 1))",
           kPlain},
          {"src", "INTEGER", kNotNull, kOpt, "DEFAULT 0", "CHECK (\"src\" IN (0, 1))", kPlain},
      },
      "id"};
  return t;
}

// Deleting a profile or a rule also deletes its links, provided foreign key enforcement is on for
// the connection. A NULL profile_id is allowed and refers to no profile. The id is TEXT here, so
// it is no rowid alias and must be supplied.
const TableDef& profileRuleLinksTable() {
  static const TableDef t{
      "profile_rule_mapping",
      {
          {"id", "TEXT", kNotNull, kReq, "", "", kPlain},
          {"profile_id", "INTEGER", kNull, kOpt, "", "REFERENCES profiles (id) ON DELETE CASCADE",
           kPlain},
          {"rule_id", "INTEGER", kNotNull, kReq, "", "REFERENCES rules (id) ON DELETE CASCADE",
           kPlain},
          {"scene", "TEXT", kNull, kOpt, "", "", kConv},
          {"order", "TEXT", kNull, kOpt, "", "", kPlain},
      },
      "id"};
  return t;
}

// The flag columns hold three states: NULL for unset, 0 and 1. The CHECK clauses allow this
// because SQL treats a check that evaluates to NULL as passed.
const TableDef& proxyGroupsTable() {
  static const TableDef t{
      "proxy_groups",
      {
          {"id", "INTEGER", kNotNull, kOpt, "", "", kPlain},
          {"profile_id", "INTEGER", kNull, kOpt, "", "REFERENCES profiles (id) ON DELETE CASCADE",
           kPlain},
          {"name", "TEXT", kNotNull, kReq, "", "", kPlain},
          {"type", "TEXT", kNotNull, kReq, "", "", kPlain},
          {"proxies", "TEXT", kNull, kOpt, "", "", kConv},
          {"use", "TEXT", kNull, kOpt, "", "", kConv},
          {"url", "TEXT", kNull, kOpt, "", "", kPlain},
          {"interval", "INTEGER", kNull, kOpt, "", "", kPlain},
          {"timeout", "INTEGER", kNull, kOpt, "", "", kPlain},
          {"max_failed_times", "INTEGER", kNull, kOpt, "", "", kPlain},
          {"lazy", "INTEGER", kNull, kOpt, "", "CHECK (\"lazy\" IN (0, 1))", kPlain},
          {"disable_u_d_p", "INTEGER", kNull, kOpt, "", "CHECK (\"disable_u_d_p\" IN (0, 1))",
           kPlain},
          {"filter", "TEXT", kNull, kOpt, "", "", kPlain},
          {"exclude_filter", "TEXT", kNull, kOpt, "", "", kPlain},
          {"exclude_type", "TEXT", kNull, kOpt, "", "", kPlain},
          {"expected_status", "TEXT", kNull, kOpt, "", "", kPlain},
          {"include_all", "INTEGER", kNull, kOpt, "", "CHECK (\"include_all\" IN (0, 1))", kPlain},
          {"include_all_proxies", "INTEGER", kNull, kOpt, "",
           "CHECK (\"include_all_proxies\" IN (0, 1))", kPlain},
          {"include_all_providers", "INTEGER", kNull, kOpt, "",
           "CHECK (\"include_all_providers\" IN (0, 1))", kPlain},
          {"hidden", "INTEGER", kNull, kOpt, "", "CHECK (\"hidden\" IN (0, 1))", kPlain},
          {"icon", "TEXT", kNull, kOpt, "", "", kPlain},
          {"order", "TEXT", kNull, kOpt, "", "", kPlain},
      },
      "id"};
  return t;
}

// Keyed by url rather than by a number. SQLite still keeps a hidden rowid for such a table, which
// is what upsert returns for it.
const TableDef& iconRecordsTable() {
  static const TableDef t{"icon_records",
                          {
                              {"url", "TEXT", kNotNull, kReq, "", "", kPlain},
                              {"last_accessed", "INTEGER", kNotNull, kReq, "", "", kPlain},
                          },
                          "url"};
  return t;
}

// The entries point at the static definitions, not at copies. Tables named in a REFERENCES clause
// come before the tables that refer to them; keep that order when adding one.
const std::vector<const TableDef*>& allTables() {
  static const std::vector<const TableDef*> v{&profilesTable(),         &scriptsTable(),
                                              &rulesTable(),            &profileRuleLinksTable(),
                                              &proxyGroupsTable(),      &iconRecordsTable()};
  return v;
}

// Unlike the table statements these lack IF NOT EXISTS, so running one against a database that
// already has the index is an error.
const std::vector<IndexDef>& allIndexes() {
  static const std::vector<IndexDef> v{
      {"idx_rule_target", "CREATE INDEX idx_rule_target ON rules (rule_target)"},
      {"idx_profile_scene_order",
       "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, \"order\")"},
      {"idx_profile_name_order",
       "CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, \"order\")"},
      {"last_accessed_url", "CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)"},
  };
  return v;
}

// Relies on position: idx_rule_target must stay the first entry of allIndexes.
const IndexDef& idxRuleTarget() { return allIndexes()[0]; }

// nullptr means the column was not given, which differs from a pointer to a NULL value. If a
// column was set twice, the first entry is found.
const SqlValue* Companion::get(std::string_view column) const {
  for (const auto& [k, v] : columns) {
    if (k == column) return &v;
  }
  return nullptr;
}

// Walks the table's columns, not the companion's, so that missing ones are noticed; c.table must
// be set. For example, an insert into scripts with only a label yields one problem, for
// last_update_time, since id is not required. With isInsert false the same companion passes.
Status checkCompanion(const Companion& c, bool isInsert) {
  std::vector<std::string> problems;
  for (const auto& col : c.table->columns) {
    // A missing or NULL converted column gets through here and shows up later as an error from the
    // query, if its NOT NULL constraint is broken.
    if (col.converted) continue;
    const SqlValue* v = c.get(col.name);
    if (v) {
      if (isNull(*v) && !col.nullable) {
        problems.push_back(fmt::format("{}: This value was required, but isn't present", col.name));
      }
    } else if (isInsert && col.required) {
      problems.push_back(fmt::format("{}: This value was required, but isn't present", col.name));
    }
  }
  // Problems are gathered over the whole table first, so one message names them all.
  if (problems.empty()) return {};
  std::string msg = fmt::format("InvalidDataException: Sorry, {} cannot be used for that because:",
                                c.table->name);
  for (const auto& p : problems) msg += "\n\u2022 " + p;
  return Fail(msg);
}

Result<int64_t> upsert(Connection& conn, const Companion& c) {
  // Checked as an insert even when the row already exists, so changing a single column through
  // upsert still needs every required column.
  if (auto st = checkCompanion(c, true); !st) return Fail(st.error());
  std::string cols, marks, updates;
  std::vector<SqlValue> params;
  // The column list, the placeholders and the parameters grow in step, so the nth question mark
  // binds the nth value. Values never enter the SQL text; only column names do.
  for (const auto& [name, value] : c.columns) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
      updates += ", ";
    }
    cols += fmt::format("\"{}\"", name);
    marks += "?";
    updates += fmt::format("\"{0}\" = \"excluded\".\"{0}\"", name);
    params.push_back(value);
  }
  // For icon_records with both columns given, the update part reads "url" = "excluded"."url",
  // "last_accessed" = "excluded"."last_accessed", where excluded is the row that failed to insert.
  // Setting the key to itself changes nothing. Columns left out of the companion keep their old
  // values on conflict.
  std::string sql = fmt::format(
      "INSERT INTO \"{}\" ({}) VALUES ({}) ON CONFLICT(\"{}\") DO UPDATE SET {} RETURNING rowid",
      c.table->name, cols, marks, c.table->primaryKey, updates);
  auto rows = conn.query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("upsert returned no row");
  // For tables with an INTEGER id this equals the id, including one SQLite has just assigned.
  return std::get<int64_t>(rows->front().values()[0]);
}

// An absent value becomes NULL, while an empty string stays an empty string.
SqlValue optText(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}
SqlValue optInt(const std::optional<int64_t>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}
// Keeps three states, matching the nullable flag columns: absent is NULL, false is 0, true is 1.
SqlValue optBool(const std::optional<bool>& v) {
  return v ? SqlValue(int64_t(*v ? 1 : 0)) : SqlValue(std::monostate{});
}
// Rounds down, not toward zero: 1.9 s after the epoch is stored as 1, and 0.5 s before it as -1.
SqlValue dateTimeValue(models::DateTime t) {
  return static_cast<int64_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// RowReader::stringSet reads this JSON back through the same Codec, so a change of format must
// cover both directions and rows already stored. The map and list versions pair with stringMap and
// stringList in the same way.
std::string stringSetToColumn(const models::OrderedSet<std::string>& s) {
  models::JsonWriter w;
  models::Codec<models::OrderedSet<std::string>>::write(w, s);
  return w.take();
}
std::string stringMapToColumn(const models::OrderedMap<std::string, std::string>& m) {
  models::JsonWriter w;
  models::Codec<models::OrderedMap<std::string, std::string>>::write(w, m);
  return w.take();
}
std::string stringListToColumn(const std::vector<std::string>& l) {
  models::JsonWriter w;
  models::Codec<std::vector<std::string>>::write(w, l);
  return w.take();
}
// An absent value is stored as SQL NULL rather than as JSON text, and RowReader::subscriptionInfo
// turns that NULL back into an empty optional.
SqlValue subscriptionInfoToColumn(const std::optional<models::SubscriptionInfo>& s) {
  if (!s) return std::monostate{};
  return models::toJson(*s);
}

// With a prefix, as for joined rows, prefix "p" and column "id" look up "p.id". A column missing
// from the row is an error, kept apart from one that is present but NULL.
Result<const SqlValue*> RowReader::raw(std::string_view col) const {
  std::string name = prefix_.empty() ? std::string(col) : prefix_ + "." + std::string(col);
  const SqlValue* v = row_.get(name);
  if (!v) return Fail("row has no column " + name);
  return v;
}

// The base of the integer, boolean and date readers. NULL gives an empty optional, a real number
// loses its fraction (2.9 becomes 2, -2.9 becomes -2), and text is refused.
Result<std::optional<int64_t>> RowReader::optInteger(std::string_view col) const {
  auto v = raw(col);
  if (!v) return Fail(v.error());
  if (isNull(**v)) return std::optional<int64_t>();
  if (auto* i = std::get_if<int64_t>(*v)) return std::optional<int64_t>(*i);
  if (auto* d = std::get_if<double>(*v)) {
    // Casting an out-of-range double to int64_t is undefined, so the range is tested first. The
    // upper bound is exclusive because 2^63 itself does not fit. NaN fails both comparisons, and
    // the negated form therefore rejects it too.
    if (!(std::trunc(*d) >= -9223372036854775808.0 && std::trunc(*d) < 9223372036854775808.0)) {
      return Fail("column " + std::string(col) + " holds a number out of range");
    }
    return std::optional<int64_t>(static_cast<int64_t>(*d));
  }
  return Fail("column " + std::string(col) + " holds text where an integer belongs");
}

// Same conversions as optInteger, but NULL becomes an error naming the column.
Result<int64_t> RowReader::integer(std::string_view col) const {
  auto v = optInteger(col);
  if (!v) return Fail(v.error());
  if (!*v) return Fail("column " + std::string(col) + " is NULL");
  return **v;
}

// Does no type check of its own: whatever is not NULL goes through sqlValueText.
Result<std::optional<std::string>> RowReader::optTextValue(std::string_view col) const {
  auto v = raw(col);
  if (!v) return Fail(v.error());
  if (isNull(**v)) return std::optional<std::string>();
  return std::optional<std::string>(sqlValueText(**v));
}

Result<std::string> RowReader::text(std::string_view col) const {
  auto v = optTextValue(col);
  if (!v) return Fail(v.error());
  if (!*v) return Fail("column " + std::string(col) + " is NULL");
  return **v;
}

// Any nonzero number counts as true; NULL stays distinct from false.
Result<std::optional<bool>> RowReader::optBoolean(std::string_view col) const {
  auto v = optInteger(col);
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<bool>();
  return std::optional<bool>(**v != 0);
}

Result<bool> RowReader::boolean(std::string_view col) const {
  auto v = integer(col);
  if (!v) return Fail(v.error());
  return *v != 0;
}

// Reverses dateTimeValue, so a time that was written and read back has whole seconds only.
Result<std::optional<models::DateTime>> RowReader::optDateTime(std::string_view col) const {
  auto v = optInteger(col);
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<models::DateTime>();
  return std::optional<models::DateTime>(models::DateTime(std::chrono::seconds(**v)));
}

Result<models::DateTime> RowReader::dateTime(std::string_view col) const {
  auto v = integer(col);
  if (!v) return Fail(v.error());
  return models::DateTime(std::chrono::seconds(*v));
}

namespace {
// Can fail at two points, when the text is not valid JSON and when the Codec rejects the parsed
// value; both errors reach the caller.
template <class T>
Result<T> fromColumnJson(const std::string& text) {
  auto v = models::parseJson(text);
  if (!v) return Fail(v.error());
  return models::Codec<T>::read(*v);
}
}  // namespace

// Goes through text, so a NULL column is an error here and not an empty set.
Result<models::OrderedSet<std::string>> RowReader::stringSet(std::string_view col) const {
  auto t = text(col);
  if (!t) return Fail(t.error());
  return fromColumnJson<models::OrderedSet<std::string>>(*t);
}

Result<models::OrderedMap<std::string, std::string>> RowReader::stringMap(
    std::string_view col) const {
  auto t = text(col);
  if (!t) return Fail(t.error());
  return fromColumnJson<models::OrderedMap<std::string, std::string>>(*t);
}

// NULL means no list at all and gives an empty optional, whereas a stored empty list comes back as
// a present, empty vector.
Result<std::optional<std::vector<std::string>>> RowReader::stringList(std::string_view col) const {
  auto t = optTextValue(col);
  if (!t) return Fail(t.error());
  if (!*t) return std::optional<std::vector<std::string>>();
  auto l = fromColumnJson<std::vector<std::string>>(**t);
  if (!l) return Fail(l.error());
  return std::optional<std::vector<std::string>>(std::move(*l));
}

Result<std::optional<models::SubscriptionInfo>> RowReader::subscriptionInfo(
    std::string_view col) const {
  auto t = optTextValue(col);
  if (!t) return Fail(t.error());
  if (!*t) return std::optional<models::SubscriptionInfo>();
  auto s = fromColumnJson<models::SubscriptionInfo>(**t);
  if (!s) return Fail(s.error());
  return std::optional<models::SubscriptionInfo>(*s);
}

}  // namespace velora::database
