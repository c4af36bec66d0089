/*
 * Wraps SQLite's C calls so that failures come back as Result values and resources are released by
 * destructors. Connection::query carries the work: it asks the hook, takes a statement from the
 * cache or prepares one, binds the values, steps it, and copies the rows out before the statement
 * is reset. Connection::run is the same path without the rows, and Transaction sends its BEGIN and
 * COMMIT through it. Errors from a running connection are worded by lastError, which reads the
 * connection's latest error and so has to be called before the next SQLite call on it.
 */
#include "app/database/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velora::database {

std::string sqlValueText(const SqlValue& v) {
  // The text is unquoted and loses the type: a null and the string "NULL" both give NULL, and the
  // integer 5 and the string "5" both give 5.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

const SqlValue* Row::get(std::string_view name) const {
  // Names are compared exactly, case included, and the first match wins: for SELECT 1 AS x, 2 AS
  // x, get("x") finds 1. The pointer leads into this row's own values, so it must not outlive the
  // row.
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return &values_[i];
  }
  return nullptr;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  // Create the file ourselves so that it is owner-only from the first byte; SQLite gives its
  // journal files the same mode as the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is copied first, because building the message may allocate and change it.
    int e = errno;
    return Fail(Error::FromCode(std::error_code(e, std::generic_category()),
                                "open " + path + ": " + std::strerror(e)));
  }
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which has to be closed. The message belongs to
    // that handle, so it is copied into a string before the close; db is null only when no handle
    // could be allocated.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail("SqliteException(" + std::to_string(rc) + "): " + msg + " (opening " + path + ")");
  }
  // From here on a step may return a detailed code, such as 2067 for a unique constraint instead
  // of 19. The comparisons in query use only OK, ROW and DONE, which stay as they are.
  sqlite3_extended_result_codes(db, 1);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Cached statements go first: sqlite3_close_v2 keeps a connection alive behind the scenes while
  // any of its statements is not finalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error Connection::lastError(std::string_view sql) const {
  return Error::New(fmt::format("SqliteException({}): {}, SQL: {}", sqlite3_extended_errcode(db_),
                                sqlite3_errmsg(db_), sql));
}

namespace {
// Nothing is evicted. Once 64 texts are cached, a new text is prepared and finalized on each call.
constexpr size_t kMaxCachedStatements = 64;

// Returns a statement to its unused state when the call ends, so that no statement keeps a read
// transaction open; statements that are not cached are finalized.
struct StmtGuard {
  sqlite3_stmt* stmt;
  bool cached;
  ~StmtGuard() {
    if (cached) {
      sqlite3_reset(stmt);
      // A reset keeps the bound values, so they are cleared separately; otherwise the cache would
      // hold on to the copied strings.
      sqlite3_clear_bindings(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  }
};
}  // namespace

Result<std::vector<Row>> Connection::query(std::string_view sql,
                                           const std::vector<SqlValue>& params) {
  // The hook comes before any statement is looked up or prepared, so its failure leaves nothing to
  // release.
  if (hook_) {
    if (auto st = hook_(sql); !st) return Fail(st.error());
  }
  sqlite3_stmt* raw = nullptr;
  bool cached = false;
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) {
    raw = it->second;
    cached = true;
  } else {
    // The length is passed because a string_view need not end in a NUL.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return Fail(lastError(sql));
    }
    if (cache_.size() < kMaxCachedStatements) {
      cache_.emplace(std::string(sql), raw);
      cached = true;
    }
  }
  // The guard has to exist before the first early return below, so that a wrong parameter count or
  // a failed bind also releases the statement.
  StmtGuard guard{raw, cached};
  // SQLite reads an unbound parameter as NULL without complaint, so a count that does not match is
  // refused here.
  if (static_cast<size_t>(sqlite3_bind_parameter_count(raw)) != params.size()) {
    return Fail(fmt::format("statement takes {} parameters, {} given: {}",
                            sqlite3_bind_parameter_count(raw), params.size(), sql));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1: params[0] goes to index 1.
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(raw, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(raw, idx, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(raw, idx, x);
          } else {
            return sqlite3_bind_text(raw, idx, x.data(), static_cast<int>(x.size()),
                                     SQLITE_TRANSIENT);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) return Fail(lastError(sql));
  }
  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(lastError(sql));
    int n = sqlite3_column_count(raw);
    // The names are built on the first row and shared by the rows that follow; a statement without
    // rows returns an empty vector and never builds them.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(raw, i));
    }
    std::vector<SqlValue> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(raw, i));
          break;
        case SQLITE_NULL:
          values.emplace_back(std::monostate{});
          break;
        default: {
          // The text is fetched before its length, because fetching may convert the value and the
          // length must be that of the converted form. It is copied, since the pointer does not
          // survive the next step.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
          values.emplace_back(std::string(p, sqlite3_column_bytes(raw, i)));
        }
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

Status Connection::run(std::string_view sql, const std::vector<SqlValue>& params) {
  auto r = query(sql, params);
  if (!r) return Fail(r.error());
  return {};
}

Transaction::~Transaction() {
  // Goes straight to SQLite, past the hook, so a hook that fails statements cannot stop the
  // rollback. The result is dropped, as a destructor has no way to return it.
  if (open_) sqlite3_exec(c_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::begin() {
  // IMMEDIATE asks for the write lock now, so a competing writer shows up as a failed begin and
  // not at a later write. open_ stays false then, and nothing is rolled back.
  if (auto st = c_.run("BEGIN IMMEDIATE"); !st) return st;
  open_ = true;
  return {};
}

Status Transaction::commit() {
  // After a failed COMMIT open_ stays true, so the destructor still rolls back.
  if (auto st = c_.run("COMMIT"); !st) return st;
  open_ = false;
  return {};
}

}  // namespace velora::database
