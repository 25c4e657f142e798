#include "server_core/response.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "server_core/errors.hpp"

namespace http {

namespace {
std::string hex(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

// Text that goes into the response head must not end its line early: a CR or
// LF taken from a request would let the client write headers (or a whole
// second response) of its choosing. Field values and reason phrases may hold
// HTAB, visible characters and obs-text (RFC 9110 5.5), names only token
// characters.
void check_field_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      throw errors::ArgumentError("Header content contains invalid character " +
                                  errors::inspect(std::string_view(&c, 1)));
    }
  }
}

void check_field(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return base::is_alnum(c) || kTokenPunctuation.find(c) != std::string_view::npos;
  });
  if (!token) throw errors::ArgumentError("Invalid header name: " + errors::inspect(name));
  check_field_value(value);
}

// Cookies are plain records that anyone may fill; they are checked as they go out.
void check_cookies(const Cookies& cookies) {
  for (const auto& cookie : cookies) check_field_value(cookie.to_set_cookie_header());
}
}  // namespace

Response::Response(detail::Sink* sink, int version, bool head)
    : sink_(sink), version_(version), head_(head) {}

void Response::check_headers() const {
  if (closed_) throw errors::IOError("Closed stream");
  if (wrote_headers_) throw errors::IOError("Headers already sent");
}

void Response::set_status_code(int status) {
  check_headers();
  status_ = status;
}

std::string Response::status_message() const {
  return status_message_ ? *status_message_ : std::string(reason_phrase(status_));
}

void Response::set_status_message(std::string message) {
  check_headers();
  check_field_value(message);
  status_message_ = std::move(message);
}

void Response::add_header(std::string_view name, std::string_view value) {
  check_headers();
  check_field(name, value);
  headers_.add(name, value);
}

void Response::set_header(std::string_view name, std::string_view value) {
  check_headers();
  check_field(name, value);
  headers_.set(name, value);
}

void Response::delete_header(std::string_view name) {
  check_headers();
  headers_.erase(name);
}

void Response::set_content_length(std::uint64_t length) {
  set_header("Content-Length", std::to_string(length));
}

// RFC 9110 6.4.1: 1xx, 204 and 304 answers and answers to HEAD carry no body.
bool Response::body_allowed() const {
  return !head_ && status_ >= 200 && status_ != 204 && status_ != 304;
}

bool Response::keep_alive() const {
  return keep_alive_ && !until_close_ && !upgraded_ &&
         !headers_.includes_word("Connection", "close");
}

std::string Response::head_text() {
  check_cookies(cookies_);
  std::string text;
  text.reserve(256);
  text += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  text += std::to_string(status_);
  text += ' ';
  text += status_message();
  text += "\r\n";
  bool has_connection = headers_.contains("Connection");
  if (!has_connection) {
    if (!keep_alive() && version_ != 10) headers_.add("Connection", "close");
    if (keep_alive() && version_ == 10) headers_.add("Connection", "keep-alive");
  }
  for (const auto& [name, value] : headers_.fields()) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  for (const auto& cookie : cookies_) {
    text += "Set-Cookie: ";
    text += cookie.to_set_cookie_header();
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

// Sends the headers when they have not gone out (choosing the body's framing) and
// the buffered body as one piece.
boost::asio::awaitable<void> Response::send_buffered(bool last) {
  std::array<std::string_view, 5> pieces;
  std::size_t n = 0;
  std::string head, chunk_head;
  if (!wrote_headers_) {
    if (body_allowed() && !headers_.contains("Content-Length")) {
      if (version_ == 10) {
        until_close_ = true;
      } else {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      }
    }
    head = head_text();
    wrote_headers_ = true;
    pieces[n++] = head;
  }
  if (!out_.empty() && body_allowed()) {
    if (chunked_) {
      chunk_head = hex(out_.size());
      pieces[n++] = chunk_head;
      pieces[n++] = out_;
      pieces[n++] = "\r\n";
    } else {
      pieces[n++] = out_;
    }
  }
  if (last && chunked_) pieces[n++] = "0\r\n\r\n";
  if (n > 0) co_await sink_->write(std::span<const std::string_view>(pieces.data(), n));
  out_.clear();
}

boost::asio::awaitable<void> Response::write(std::string_view data) {
  if (closed_) throw errors::IOError("Closed stream");
  body_bytes_ += data.size();
  if (!body_allowed()) co_return;
  if (out_.size() + data.size() <= kOutputBufferSize) {
    out_.append(data);
    co_return;
  }
  co_await send_buffered(false);
  if (data.size() < kOutputBufferSize) {
    out_.append(data);
    co_return;
  }
  // A large piece goes out directly instead of through the buffer.
  if (chunked_) {
    std::string chunk_head = hex(data.size());
    std::array<std::string_view, 3> pieces{chunk_head, data, "\r\n"};
    co_await sink_->write(pieces);
  } else {
    std::array<std::string_view, 1> pieces{data};
    co_await sink_->write(pieces);
  }
}

boost::asio::awaitable<void> Response::write_file(int fd, std::uint64_t offset,
                                                  std::uint64_t length) {
  if (closed_) throw errors::IOError("Closed stream");
  body_bytes_ += length;
  if (!body_allowed() || length == 0) co_return;
  co_await send_buffered(false);
  std::string chunk_head;
  if (chunked_) {
    chunk_head = hex(length);
    std::array<std::string_view, 1> pieces{chunk_head};
    co_await sink_->write(pieces);
  }
  if (sink_->zero_copy_files()) {
    co_await sink_->send_file(fd, offset, length);
  } else {
    // One buffer at a time, each written before the next is read.
    std::vector<char> buffer(64 * 1024);
    while (length > 0) {
      const std::size_t want = std::min<std::uint64_t>(buffer.size(), length);
      base::pread_exact(fd, buffer.data(), want, static_cast<off_t>(offset));
      std::array<std::string_view, 1> pieces{std::string_view(buffer.data(), want)};
      co_await sink_->write(pieces);
      offset += want;
      length -= want;
    }
  }
  if (chunked_) {
    std::array<std::string_view, 1> pieces{"\r\n"};
    co_await sink_->write(pieces);
  }
}

boost::asio::awaitable<void> Response::flush() {
  if (closed_) throw errors::IOError("Closed stream");
  co_await send_buffered(false);
}

boost::asio::awaitable<void> Response::send_headers() {
  if (closed_) throw errors::IOError("Closed stream");
  if (wrote_headers_) co_return;
  std::string saved = std::move(out_);
  out_.clear();
  co_await send_buffered(false);
  out_ = std::move(saved);
}

boost::asio::awaitable<void> Response::close() {
  if (closed_) co_return;
  // Before closing, so that a refused cookie still leaves room for an error answer.
  if (!wrote_headers_) check_cookies(cookies_);
  closed_ = true;
  if (!wrote_headers_) {
    // The exact length replaces any earlier one; a HEAD answer keeps the length of
    // the body it describes when the handler set one and wrote nothing.
    bool keeps_length = head_ && body_bytes_ == 0 && headers_.contains("Content-Length");
    if (status_ >= 200 && status_ != 204 && status_ != 304 && !keeps_length)
      headers_.set("Content-Length", std::to_string(body_bytes_));
    headers_.erase("Transfer-Encoding");
  }
  co_await send_buffered(true);
}

void Response::reset() {
  check_headers();
  status_ = 200;
  status_message_.reset();
  headers_.clear();
  cookies_ = Cookies();
  out_.clear();
  body_bytes_ = 0;
}

boost::asio::awaitable<void> Response::respond_with_status(int status, std::string_view message) {
  check_field_value(message);
  reset();
  status_ = status;
  if (!message.empty()) status_message_ = std::string(message);
  set_content_type("text/plain");
  co_await write(std::to_string(status) + " " + status_message() + "\n");
  co_await close();
}

}  // namespace http
