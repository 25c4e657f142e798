// The response half of one HTTP exchange. Written text is buffered up to the
// output buffer's size; a write that overflows it sends the headers first and
// continues the body chunked (HTTP/1.1) or until the connection closes (HTTP/1.0).
// Closing a response whose headers were not sent yet gives it an exact Content-Length.
//
//   co_await ctx.response.write("hello");
//   co_await ctx.response.close();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server_core/cookies.hpp"
#include "server_core/headers.hpp"

namespace http {

namespace detail {
// Where a response's bytes go; the connection implements it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual boost::asio::awaitable<void> write(std::span<const std::string_view> pieces) = 0;
  // Whether send_file can hand the bytes to the kernel without copying them (plain TCP).
  virtual bool zero_copy_files() const = 0;
  virtual boost::asio::awaitable<void> send_file(int fd, std::uint64_t offset,
                                                 std::uint64_t length) = 0;
};
}  // namespace detail

class Response {
 public:
  static constexpr std::size_t kOutputBufferSize = 8192;

  // `version` is the request's (10 or 11); `head` tells that no body may be sent.
  Response(detail::Sink* sink, int version, bool head);

  int status_code() const { return status_; }
  // Fails with "Headers already sent" / "Closed stream" (errors::IOError) too late.
  void set_status_code(int status);
  // The reason phrase sent with the status; the standard one unless set.
  std::string status_message() const;
  void set_status_message(std::string message);

  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
  void add_header(std::string_view name, std::string_view value);
  void set_header(std::string_view name, std::string_view value);
  void delete_header(std::string_view name);
  void set_content_type(std::string_view type) { set_header("Content-Type", type); }
  void set_content_length(std::uint64_t length);

  Cookies& cookies() { return cookies_; }
  const Cookies& cookies() const { return cookies_; }

  // Appends to the body; sends the headers and a part of the body when the buffer fills.
  boost::asio::awaitable<void> write(std::string_view data);
  // Sends `length` bytes of the open file `fd` from `offset` as body, without
  // holding more than one buffer of it in memory (zero-copy on plain TCP).
  boost::asio::awaitable<void> write_file(int fd, std::uint64_t offset, std::uint64_t length);
  // Sends the headers (if not sent yet) and whatever body is buffered.
  boost::asio::awaitable<void> flush();
  // Sends the headers now, keeping the buffered body.
  boost::asio::awaitable<void> send_headers();
  // Completes the response (exact Content-Length when the headers were not sent yet).
  boost::asio::awaitable<void> close();
  // Clears status, headers, cookies and buffered body; fails once headers went out.
  void reset();
  // The plain status answer: text/plain "<code> <reason>\n", then close.
  boost::asio::awaitable<void> respond_with_status(int status, std::string_view message = {});

  bool closed() const { return closed_; }
  bool headers_sent() const { return wrote_headers_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

  // Whether the connection may serve another request after this one.
  bool keep_alive() const;
  void set_keep_alive(bool keep_alive) { keep_alive_ = keep_alive; }
  // Set when a protocol upgrade took the connection over.
  bool upgraded() const { return upgraded_; }
  void set_upgraded() {
    upgraded_ = true;
    closed_ = true;
  }

 private:
  void check_headers() const;
  bool body_allowed() const;
  std::string head_text();
  boost::asio::awaitable<void> send_buffered(bool last);

  detail::Sink* sink_;
  int version_;
  bool head_;
  int status_ = 200;
  std::optional<std::string> status_message_;
  Headers headers_;
  Cookies cookies_;
  std::string out_;
  std::uint64_t body_bytes_ = 0;
  bool wrote_headers_ = false;
  bool closed_ = false;
  bool chunked_ = false;
  bool until_close_ = false;
  bool keep_alive_ = true;
  bool upgraded_ = false;
};

}  // namespace http
