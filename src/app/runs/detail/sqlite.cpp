/*
 * Carries out the SQLite calls behind a connection and its prepared statements, turning each
 * failing result code into an Error that holds the code and SQLite's own message. A Database makes
 * a Statement, which keeps a pointer back to it for error texts, so the Database has to stay in
 * place while its statements are used. Values are bound first, then step() moves to a row, and
 * only then are columns read.
 */
#include "app/runs/detail/sqlite.hpp"

namespace app::runs::sqlite {

Database::Database(const std::string& path, int flags) {
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. A failed open usually
    // leaves a handle too, and the destructor does not run when the constructor throws.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close_v2(db_);
    throw Error(code, "cannot open " + path + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

void Database::check(int code, std::string_view what) const {
  if (code == SQLITE_OK) return;
  throw Error(code, std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return;
  std::string error = message ? message : sqlite3_errstr(code);
  // SQLite allocated this message, so it is freed here, after the copy and before the throw.
  sqlite3_free(message);
  throw Error(code, error + " (in " + text.substr(0, 60) + ")");
}

Statement Database::prepare(std::string_view sql) { return Statement(*this, sql); }

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
  db.check(sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr),
           "prepare " + std::string(sql.substr(0, 60)));
}

void Statement::bind(int index, std::int64_t value) {
  db_->check(sqlite3_bind_int64(stmt_, index, value), "bind");
}

void Statement::bind(int index, std::string_view text) {
  db_->check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
      "bind");
}

void Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob bound from a null pointer would read as NULL.
  static const char kEmpty = 0;
  db_->check(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                 SQLITE_STATIC),
             "bind");
}

void Statement::bind_null(int index) { db_->check(sqlite3_bind_null(stmt_, index), "bind"); }

bool Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  throw Error(code, std::string(sqlite3_errmsg(db_->get())) + " (in " +
                        std::string(sqlite3_sql(stmt_)).substr(0, 60) + ")");
}

std::string Statement::text(int index) const {
  // Pointer first, then size, so that the size is that of the same form of the value. Copying by
  // length keeps NUL bytes; NULL and a zero-length value both give an empty string.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace app::runs::sqlite
