/*
 * Sends SQL through libpq and turns the answers into C++ values or exceptions. Connection passes
 * each statement's PGresult to check, which takes ownership and sorts failures into a lost
 * connection and a refused statement. Queries ask for text results, so Result parses numbers and
 * decodes bytea from hex. CopyWriter goes the other way in binary: begin_row, one add per field,
 * then finish, whose bytes go to copy_in; clear starts the next stream.
 */
#include "app/runs/detail/pg.hpp"

#include <type_traits>

namespace app::runs::pg {
namespace {

// libpq's messages end with a line feed and may span lines: one line for our logs.
std::string one_line(const char* message) {
  // Runs of blanks shrink to one space and leading ones vanish: "ERROR:  no table\n" becomes
  // "ERROR: no table". A null message gives "".
  std::string text;
  for (const char* c = message ? message : ""; *c; ++c) {
    const bool space = *c == ' ' || *c == '\n' || *c == '\t';
    if (!space)
      text += *c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw StoreError("bad hex digit in a bytea value");
}

}  // namespace

// Quoting every item keeps commas, braces and the word NULL plain text; inside the quotes just `"`
// and the backslash need escaping. The items a"b and c give {"a\"b","c"}, and no items give {}.
std::string array_literal(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (const std::string& item : items) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

std::int64_t Result::affected() const {
  const char* count = libpq().PQcmdTuples(result_.get());
  // libpq gives an empty string for a command that has no row count, which stoll would reject.
  return *count ? std::stoll(count) : 0;
}

// SQL NULL reads as "" here; use optional_text where the difference matters.
std::string Result::text(int row, int column) const {
  return std::string(libpq().PQgetvalue(result_.get(), row, column),
                     libpq().PQgetlength(result_.get(), row, column));
}

std::optional<std::string> Result::optional_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return text(row, column);
}

std::int64_t Result::int64(int row, int column) const {
  // A NULL column arrives as an empty string and makes stoll throw std::invalid_argument, which is
  // no StoreError: use optional_int64 for nullable columns.
  return std::stoll(libpq().PQgetvalue(result_.get(), row, column));
}

std::optional<std::int64_t> Result::optional_int64(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return int64(row, column);
}

std::string Result::bytes(int row, int column) const {
  const char* value = libpq().PQgetvalue(result_.get(), row, column);
  const int length = libpq().PQgetlength(result_.get(), row, column);
  if (length < 2 || value[0] != '\\' || value[1] != 'x')
    throw StoreError("a bytea value not in hex form (bytea_output)");
  std::string decoded;
  decoded.reserve(static_cast<std::size_t>(length - 2) / 2);
  // Starts past the `\x` prefix and takes two digits a byte: `\x4869` has length 6 and gives 0x48,
  // 0x69, that is "Hi". A bare `\x` is an empty value, while NULL, of length 0, was refused above.
  for (int i = 2; i + 1 < length; i += 2)
    decoded += static_cast<char>(hex_value(value[i]) << 4 | hex_value(value[i + 1]));
  return decoded;
}

// Earlier keywords give way to the URI's: its own settings win. A server
// host gone silent is noticed by keepalives (while awaiting an answer) and
// the TCP user timeout (while sending), not after minutes of retransmissions.
Connection::Connection(const std::string& uri, std::chrono::seconds connect_timeout) {
  const std::string timeout = std::to_string(connect_timeout.count());
  const char* const keywords[] = {"connect_timeout",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "application_name",
                                  "dbname",
                                  nullptr};
  const char* const values[] = {timeout.c_str(),   "5",         "2",    "3", "10000",
                                "strategy-server", uri.c_str(), nullptr};
  // The 1 makes libpq expand the URI held in dbname. A failed connect still yields an object, so
  // null means lack of memory, and error_message() can tell why ok() is false.
  conn_ = libpq().PQconnectdbParams(keywords, values, 1);
  if (conn_ == nullptr) throw StoreError("out of memory for a database connection");
  // Notices ("relation ... already exists, skipping") are not worth a log line.
  libpq().PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

std::optional<Connection::Notification> Connection::next_notification() {
  std::unique_ptr<PGnotify, decltype(libpq().PQfreemem)> notice(libpq().PQnotifies(conn_),
                                                                libpq().PQfreemem);
  if (!notice) return std::nullopt;
  // Both strings are copied before `notice` frees the memory they point into.
  return Notification{notice->relname, notice->extra ? notice->extra : ""};
}

std::string Connection::error_message() const { return one_line(libpq().PQerrorMessage(conn_)); }

Result Connection::check(PGresult* raw, ExecStatusType expected) {
  // Owned before anything can throw, so the result is cleared on every path; the messages read
  // from `raw` below stay valid until then.
  Result result(raw);
  if (raw != nullptr && libpq().PQresultStatus(raw) == expected) return result;
  // A lost connection is worth a reconnect; anything else is the statement's fault.
  if (libpq().PQstatus(conn_) != CONNECTION_OK)
    throw StoreUnavailable("lost the database connection: " + error_message());
  const char* state = raw ? libpq().PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  throw Error(state ? state : "",
              one_line(raw ? libpq().PQresultErrorMessage(raw) : libpq().PQerrorMessage(conn_)));
}

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  // PQexec needs a terminated string, hence the copy. With several statements it returns the last
  // one's result, so a SELECT at the end would be reported as an error.
  check(libpq().PQexec(conn_, text.c_str()), PGRES_COMMAND_OK);
}

Result Connection::query(std::string_view sql, const Params& params) {
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& param : params)
    values.push_back(param.text() ? param.text()->c_str() : nullptr);
  // The pointers in `values` borrow from `params`, and a null one is SQL NULL. Without given types
  // the server infers them from the statement; the last 0 asks for text results, which Result's
  // readers rely on.
  PGresult* raw = libpq().PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()),
                                       nullptr, values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = raw ? libpq().PQresultStatus(raw) : PGRES_FATAL_ERROR;
  // Rows or a plain completion are both fine; any other status is compared with PGRES_COMMAND_OK,
  // fails, and throws.
  return check(raw, status == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
}

void Connection::copy_in(std::string_view sql, std::string_view data) {
  const std::string text(sql);
  check(libpq().PQexec(conn_, text.c_str()), PGRES_COPY_IN);
  constexpr std::size_t kChunk = 1 << 20;
  bool sent = true;
  // libpq takes the length as an int, so large data goes in pieces: 2.5 MiB makes three calls, of
  // 1, 1 and 0.5 MiB. A failed call ends the loop and skips the end marker.
  for (std::size_t at = 0; sent && at < data.size(); at += kChunk) {
    const std::string_view chunk = data.substr(at, kChunk);
    sent = libpq().PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) == 1;
  }
  sent = sent && libpq().PQputCopyEnd(conn_, nullptr) == 1;
  // Every result read, so that the connection is ready for the next command.
  PGresult* result = libpq().PQgetResult(conn_);
  while (PGresult* rest = libpq().PQgetResult(conn_)) libpq().PQclear(rest);
  if (!sent) {
    libpq().PQclear(result);
    throw StoreUnavailable("lost the database connection: " + error_message());
  }
  // Rows the server refuses, such as a duplicate key, show up in this result and not in the sends
  // above.
  check(result, PGRES_COMMAND_OK);
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    // Also reached when COMMIT itself threw, as done_ is set after it. Nothing may escape a
    // destructor, hence the catch.
    db_.exec("ROLLBACK");
  } catch (const StoreError&) {
    // The connection is gone: the server rolls back by itself.
  }
}

// Binary COPY: signature, flags, header extension length.
CopyWriter::CopyWriter() { clear(); }

void CopyWriter::clear() {
  // The explicit 11 keeps the signature's final zero byte, at which a plain C string would end.
  data_.assign("PGCOPY\n\377\r\n\0", 11);
  put(std::int32_t{0});
  put(std::int32_t{0});
}

template <typename T>
void CopyWriter::put(T value) {
  // Network byte order.
  const auto bits = static_cast<std::make_unsigned_t<T>>(value);
  // Highest byte first: the int16 258 (0x0102) is written as 01 02, and -1 as ff ff.
  for (int shift = 8 * (sizeof(T) - 1); shift >= 0; shift -= 8)
    data_ += static_cast<char>(bits >> shift & 0xff);
}

// Exactly `fields` calls of add must follow, or the server takes field bytes for the next row's
// count.
void CopyWriter::begin_row(std::int16_t fields) { put(fields); }

// Binary COPY converts nothing: the argument's type picks the width, so it must match the column,
// 8 bytes for bigint and 4 for integer.
void CopyWriter::add(std::int64_t value) {
  put(std::int32_t{8});
  put(value);
}

void CopyWriter::add(std::int32_t value) {
  put(std::int32_t{4});
  put(value);
}

void CopyWriter::add(std::string_view bytes) {
  // An empty value is written with length 0, which is distinct from NULL.
  put(static_cast<std::int32_t>(bytes.size()));
  data_.append(bytes);
}

std::string_view CopyWriter::finish() {
  // -1 in place of a field count ends the stream. Call this once per stream; the view points into
  // data_ and holds until the writer is next changed.
  put(std::int16_t{-1});
  return data_;
}

}  // namespace app::runs::pg
