// The request half of one HTTP exchange: method, target, headers and a body
// that is read only when someone asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server_core/cookies.hpp"
#include "server_core/headers.hpp"

namespace http {

namespace detail {
// Where a request's body comes from; the connection implements it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual bool has_body() const = 0;
  virtual boost::asio::awaitable<std::string> read_all() = 0;
};
}  // namespace detail

class Request {
 public:
  Request(std::string method, std::string target, int version, Headers headers,
          detail::BodySource* body = nullptr);

  const std::string& method() const { return method_; }
  // The request target as received (path and query).
  const std::string& target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  // The path component of the target; "/" when it is empty or blank.
  const std::string& path() const { return path_; }
  // The text after "?" without any fragment; nothing when the target has no "?".
  const std::optional<std::string>& query() const { return query_; }

  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
  bool includes_word(std::string_view name, std::string_view word) const {
    return headers_.includes_word(name, word);
  }
  Cookies cookies() const;

  // True when the request announced a body (a Content-Length above 0 or a chunked body).
  bool has_body() const { return body_ && body_->has_body() && !body_taken_; }
  // Reads the whole body; it can be read once. Throws http::ClientError when the
  // body is too large or malformed, errors::IOError when read twice.
  boost::asio::awaitable<std::string> read_body();

 private:
  std::string method_;
  std::string target_;
  int version_;
  Headers headers_;
  std::string path_;
  std::optional<std::string> query_;
  detail::BodySource* body_;
  bool body_taken_ = false;
};

}  // namespace http
