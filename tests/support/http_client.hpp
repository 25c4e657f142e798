// A blocking HTTP/1.1 client for tests over 127.0.0.1: raw bytes out, raw answers
// in, every read bounded by a timeout so that no test can hang; and a parser
// for the answers it reads.
//
//   test_support::Connection c(port);
//   c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   test_support::Reply reply = test_support::parse_reply(c.read_response());
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_core/headers.hpp"

namespace test_support {

using std::chrono::milliseconds;

inline constexpr milliseconds kReadTimeout{5000};

class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Sends all of `data`; stops quietly where the server has closed the connection.
  void send(std::string_view data);

  // Appends what arrives next; false at the end of the stream or after `timeout` without data.
  bool read_some(std::string& out, milliseconds timeout = kReadTimeout);
  // Fills `buffer` with what arrives next and returns its size, 0 at the end of
  // the stream; throws after `timeout` without data.
  std::size_t receive(std::span<char> buffer, milliseconds timeout = kReadTimeout);
  // Whether data (or the end of the stream) is there within `timeout`, without reading it.
  bool readable(milliseconds timeout = kReadTimeout) const;
  // Everything until the server closes the connection or `timeout` passes without data.
  std::string read_all(milliseconds timeout = kReadTimeout);
  // One raw response, framed by its Content-Length, its chunks or the connection's end.
  std::string read_response(milliseconds timeout = kReadTimeout);
  // Whether the next responses answer HEAD requests (a head without a body).
  void expect_head_response(bool on) { head_request_ = on; }
  // Whether the server closes the connection within `timeout`; what arrives is dropped.
  bool closed_by_peer(milliseconds timeout = milliseconds(3000));

 private:
  int fd_ = -1;
  std::string pending_;  // read but not yet returned by read_response
  bool head_request_ = false;
  bool eof_ = false;
};

// One answer taken apart: status 0 when the text is no HTTP answer.
struct Reply {
  int status = 0;
  std::string head;  // the status line and fields, each ending in CRLF
  http::Headers headers;
  std::string body;  // de-chunked, still content-encoded

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  bool has(std::string_view name) const { return headers.contains(name); }
};

Reply parse_reply(std::string_view raw);
// The data of a chunked body (RFC 9112 7.1), up to its last chunk or where it breaks off.
std::string dechunk(std::string_view chunked);

using Fields = std::vector<std::pair<std::string, std::string>>;

// An HTTP/1.1 request without a body that asks the server to close afterwards.
std::string request_text(std::string_view method, std::string_view target,
                         const Fields& fields = {});
// One request on its own connection, read until the server closes it.
Reply fetch(int port, std::string_view method, std::string_view target, const Fields& fields = {});

}  // namespace test_support
