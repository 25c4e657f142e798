// Cookies: the request's cookies read from its Cookie header, and the response's
// cookie jar, written out as Set-Cookie fields when the headers are sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string domain;
  bool secure = false;
  bool http_only = false;
  std::string samesite;  // "", "Strict", "Lax" or "None"
  std::string extension;
  std::optional<long long> max_age;
  std::chrono::system_clock::time_point creation_time = std::chrono::system_clock::now();

  // The Set-Cookie field value.
  std::string to_set_cookie_header() const;
  // One line listing every attribute, for debugging pages.
  std::string inspect() const;
};

class Cookies {
 public:
  // Adds or replaces the cookie of that name.
  void set(Cookie cookie);
  const Cookie* get(std::string_view name) const;
  bool empty() const { return cookies_.empty(); }
  std::size_t size() const { return cookies_.size(); }
  auto begin() const { return cookies_.begin(); }
  auto end() const { return cookies_.end(); }

  // Parses a Cookie request header ("a=1; b=2").
  static Cookies from_request_header(std::string_view header);

 private:
  std::vector<Cookie> cookies_;
};

}  // namespace http
