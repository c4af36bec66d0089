// A thin RAII layer over the sqlite3 C API: a connection, prepared statements with bound values,
// and rows read by column name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velora::database {

using orvane::Error;
using orvane::Fail;
using orvane::Result;
using orvane::Status;

// A value as SQLite stores it (no BLOBs in this schema).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

inline bool isNull(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }
std::string sqlValueText(const SqlValue& v);

// One result row: column names (as the statement names them) and values.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  // The value of the named column; nullptr when the row has no such column.
  const SqlValue* get(std::string_view name) const;
  const std::vector<SqlValue>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

class Connection {
 public:
  // Called before every statement runs; a failure stops the statement. Tests use it to inject
  // failures in the middle of a batch.
  using StatementHook = std::function<Status(std::string_view sql)>;

  // Opens (and creates, owner-only, when missing) the database file.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters and returns its rows.
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs one statement, discarding rows.
  Status run(std::string_view sql, const std::vector<SqlValue>& params = {});

  void setHook(StatementHook hook) { hook_ = std::move(hook); }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error lastError(std::string_view sql) const;
  sqlite3* db_;
  StatementHook hook_;
  // Prepared statements by SQL text, reused across calls (bounded).
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(c) {}
  ~Transaction();
  Status begin();
  Status commit();

 private:
  Connection& c_;
  bool open_ = false;
};

}  // namespace velora::database
