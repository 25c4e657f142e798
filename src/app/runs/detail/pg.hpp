// A small RAII layer over libpq: a connection that runs parameterised
// statements (values always travel apart from the SQL text), their results,
// a transaction that rolls back unless committed, and binary COPY. Only the
// PostgreSQL store includes it, so libpq-fe.h stays here; libpq itself is
// loaded when first needed (detail/libpq.hpp).
//
//   pg::Connection db("postgresql://runs@db/runs", std::chrono::seconds(5));
//   pg::Result found = db.query("SELECT state FROM runs WHERE id = $1", {id});
//   if (found.rows() == 1) state = found.text(0, 0);
#pragma once

#include "app/runs/detail/libpq.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runs/run_store.hpp"

namespace app::runs::pg {

// A statement the server refused (its SQLSTATE in `state()`).
class Error : public StoreError {
 public:
  Error(std::string state, const std::string& message)
      : StoreError(message), state_(std::move(state)) {}
  const std::string& state() const noexcept { return state_; }

 private:
  std::string state_;
};

// One parameter in text form; nullopt is SQL NULL.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string text) : text_(std::move(text)) {}
  Param(const char* text) : text_(text) {}
  Param(std::string_view text) : text_(std::string(text)) {}
  Param(std::int64_t number) : text_(std::to_string(number)) {}
  Param(int number) : text_(std::to_string(number)) {}
  Param(const std::optional<std::string>& text) : text_(text) {}
  Param(std::optional<std::int64_t> number) {
    if (number) text_ = std::to_string(*number);
  }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};
using Params = std::vector<Param>;

// A text[] (or bigint[], ...) literal of `items`, each quoted.
std::string array_literal(const std::vector<std::string>& items);

class Result {
 public:
  explicit Result(PGresult* result) : result_(result, libpq().PQclear) {}

  int rows() const { return libpq().PQntuples(result_.get()); }
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;
  bool is_null(int row, int column) const {
    return libpq().PQgetisnull(result_.get(), row, column) != 0;
  }
  std::string text(int row, int column) const;
  std::optional<std::string> optional_text(int row, int column) const;
  std::int64_t int64(int row, int column) const;
  std::optional<std::int64_t> optional_int64(int row, int column) const;
  // A bytea column in hex output form, decoded.
  std::string bytes(int row, int column) const;

 private:
  std::unique_ptr<PGresult, decltype(libpq().PQclear)> result_;
};

class Connection {
 public:
  // Connects to `uri` (blocking, up to its connect_timeout, else
  // `connect_timeout`); check ok() after.
  Connection(const std::string& uri, std::chrono::seconds connect_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { libpq().PQfinish(conn_); }

  bool ok() const { return libpq().PQstatus(conn_) == CONNECTION_OK; }
  // libpq's last message, on one line.
  std::string error_message() const;
  // Connects again with the same parameters; ok() tells.
  void reset() { libpq().PQreset(conn_); }

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // Runs one statement with $1... bound to `params`.
  Result query(std::string_view sql, const Params& params = {});
  // COPY ... FROM STDIN (FORMAT binary) of `data` (a whole binary COPY stream).
  void copy_in(std::string_view sql, std::string_view data);

  // For a listening connection awaited on the event loop: its socket, and
  // the calls that never block once it is in non-blocking mode.
  int socket() const { return libpq().PQsocket(conn_); }
  void set_nonblocking() { libpq().PQsetnonblocking(conn_, 1); }
  // Reads what has arrived; false when the connection is gone.
  bool consume_input() { return libpq().PQconsumeInput(conn_) == 1; }
  struct Notification {
    std::string channel;
    std::string payload;
  };
  std::optional<Notification> next_notification();

 private:
  // Throws for a result whose status is not `expected`.
  Result check(PGresult* result, ExecStatusType expected);

  PGconn* conn_;
};

// BEGIN now; ROLLBACK when destroyed uncommitted.
class Transaction {
 public:
  explicit Transaction(Connection& db) : db_(db) { db_.exec("BEGIN"); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Connection& db_;
  bool done_ = false;
};

// Builds a binary COPY stream, one row at a time.
class CopyWriter {
 public:
  CopyWriter();
  void begin_row(std::int16_t fields);
  void add(std::int64_t value);
  void add(std::int32_t value);
  void add(std::string_view bytes);
  // The stream, with its trailer.
  std::string_view finish();
  void clear();

 private:
  template <typename T>
  void put(T value);
  std::string data_;
};

}  // namespace app::runs::pg
