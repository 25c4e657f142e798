/*
 * Turns cookies into text and back: one cookie becomes a Set-Cookie value or a debug string, and a
 * request's Cookie header becomes a jar. Parsing stores each pair through set(), so the jar holds
 * one cookie per name, and get() can stop at the first match.
 */
#include "server_core/cookies.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/http_date.hpp"

namespace http {

namespace {
std::string http_date(std::chrono::system_clock::time_point t) {
  return base::format_http_date(std::chrono::system_clock::to_time_t(t));
}
}  // namespace

// Optional attributes are left out when empty or unset. Expiry and age are tested for presence,
// not value, so a max_age of 0 is still written as "; max-age=0".
std::string Cookie::to_set_cookie_header() const {
  std::string out = name + "=" + value;
  if (!domain.empty()) out += "; domain=" + domain;
  if (!path.empty()) out += "; path=" + path;
  if (expires) out += "; expires=" + http_date(*expires);
  if (max_age) out += "; max-age=" + std::to_string(*max_age);
  if (secure) out += "; Secure";
  if (http_only) out += "; HttpOnly";
  if (!samesite.empty()) out += "; SameSite=" + samesite;
  if (!extension.empty()) out += "; " + extension;
  return out;
}

std::string Cookie::inspect() const {
  std::string out = "HTTP::Cookie(@name=\"" + name + "\", @value=\"" + value + "\", @path=";
  out += path.empty() ? "nil" : "\"" + path + "\"";
  out += ", @expires=" + (expires ? http_date(*expires) : std::string("nil"));
  out += ", @domain=" + (domain.empty() ? std::string("nil") : "\"" + domain + "\"");
  out += std::string(", @secure=") + (secure ? "true" : "false");
  out += std::string(", @http_only=") + (http_only ? "true" : "false");
  out += ", @samesite=" + (samesite.empty() ? std::string("nil") : samesite);
  out += ", @extension=" + (extension.empty() ? std::string("nil") : "\"" + extension + "\"");
  out += ", @max_age=" + (max_age ? std::to_string(*max_age) : std::string("nil"));
  out += ", @creation_time=" + http_date(creation_time) + ")";
  return out;
}

// A repeated name overwrites the earlier cookie where it stands, keeping its position; a new name
// goes to the end.
void Cookies::set(Cookie cookie) {
  auto it = std::find_if(cookies_.begin(), cookies_.end(),
                         [&](const Cookie& c) { return c.name == cookie.name; });
  if (it == cookies_.end())
    cookies_.push_back(std::move(cookie));
  else
    *it = std::move(cookie);
}

// The pointer refers to the jar's own element, so it must not outlive the jar, and a later set()
// of that name changes what it shows.
const Cookie* Cookies::get(std::string_view name) const {
  for (const auto& c : cookies_)
    if (c.name == name) return &c;
  return nullptr;
}

// Never rejects the header as a whole: a piece without "=" or with nothing before it is skipped.
// For example, `a=1; junk; b="x"; a=2` yields a=2, then b=x.
Cookies Cookies::from_request_header(std::string_view header) {
  Cookies jar;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = base::trim(header.substr(0, semi), base::kSpaceAndTab);
    // Without a further ";" the rest becomes empty, which ends the loop.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    // Only the first "=" splits, so `t=x=y` gives the value `x=y`.
    auto eq = pair.find('=');
    if (pair.empty() || eq == std::string_view::npos || eq == 0) continue;
    Cookie c;
    c.name = std::string(base::trim(pair.substr(0, eq), base::kSpaceAndTab));
    std::string_view value = base::trim(pair.substr(eq + 1), base::kSpaceAndTab);
    // The size check keeps a lone quote, which is both front and back, as the value itself.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    c.value = std::string(value);
    jar.set(std::move(c));
  }
  return jar;
}

}  // namespace http
