// A small RAII layer over SQLite's C API: a connection, prepared statements
// that reset themselves after each use, and transactions that roll back unless
// committed. Our own rather than a wrapper library: the store uses a dozen
// calls of the API, and Debian's libsqlitecpp would be one more dependency
// for the package. Only the SQLite store includes it, so sqlite3.h stays here.
//
//   sqlite::Database db(path, SQLITE_OPEN_READWRITE);
//   sqlite::Statement get = db.prepare("SELECT state FROM runs WHERE id = ?");
//   auto use = get.use();
//   get.bind(1, id);
//   if (get.step()) state = get.text(0);
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/runs/run_store.hpp"

namespace app::runs::sqlite {

// A failed SQLite call, with its extended result code.
class Error : public StoreError {
 public:
  Error(int code, const std::string& message) : StoreError(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement;

class Database {
 public:
  Database(const std::string& path, int flags);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close_v2(db_); }

  sqlite3* get() const noexcept { return db_; }
  // Runs one or more statements that return no rows needed.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  std::int64_t changes() const noexcept { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
  // Throws Error for `code` unless it is SQLITE_OK, naming `what`.
  void check(int code, std::string_view what) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Resets the statement and its bindings when the use ends, so that a read
  // does not hold its snapshot (and hold up WAL checkpoints) after it.
  class Use {
   public:
    explicit Use(Statement& statement) : statement_(statement) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { statement_.reset(); }

   private:
    Statement& statement_;
  };
  [[nodiscard]] Use use() { return Use(*this); }

  // Binds parameter `index` (from 1). A text is copied; a blob is not (the
  // bulk of output) and must outlive the step.
  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  void bind_blob(int index, std::string_view bytes);
  void bind_null(int index);
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value)
      bind(index, *value);
    else
      bind_null(index);
  }

  // Steps once: true while there is a row to read.
  bool step();
  // Steps a statement that returns no rows.
  void run() { step(); }
  void reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // Column `index` (from 0) of the current row.
  bool is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  std::int64_t int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::optional<std::int64_t> optional_int64(int index) const {
    return is_null(index) ? std::nullopt : std::optional(int64(index));
  }
  std::string text(int index) const;
  std::optional<std::string> optional_text(int index) const {
    return is_null(index) ? std::nullopt : std::optional(text(index));
  }

 private:
  Database* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE: takes the write lock at once (waiting up to the busy
// timeout) rather than at the first write, where another process could
// already hold it and the transaction could only fail.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace app::runs::sqlite
