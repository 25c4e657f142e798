/*
 * Splits the target into path and query once, at construction, while cookies are parsed anew on
 * every call and the body is read from its source on demand, once.
 */
#include "server_core/request.hpp"

#include "base/errors.hpp"

namespace http {

namespace {
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}
}  // namespace

Request::Request(std::string method, std::string target, int version, Headers headers,
                 detail::BodySource* body)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      body_(body) {
  // Views the member, since the target parameter has been moved from.
  std::string_view rest = target_;
  // Absolute-form targets (RFC 9112 3.2.2) carry scheme and authority first.
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.front() != '/') {
    auto slash = rest.find('/', scheme + 3);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The fragment goes first, so a "?" inside it starts no query: "/a#b?c" has path "/a" and no
  // query.
  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  if (question != std::string_view::npos) query_ = std::string(rest.substr(question + 1));
  path_ = blank(path) ? std::string("/") : std::string(path);
}

Cookies Request::cookies() const {
  Cookies jar;
  // Each Cookie field is parsed separately, because a joined lookup would put "," between them
  // where cookies are separated by ";".
  for (const auto& value : headers_.get_all("Cookie"))
    for (const auto& c : Cookies::from_request_header(value)) jar.set(c);
  return jar;
}

boost::asio::awaitable<std::string> Request::read_body() {
  if (body_taken_) throw errors::IOError("Request body was already read");
  // Set before the read starts, so a second call is refused even while the first is waiting or
  // after it failed.
  body_taken_ = true;
  if (!body_ || !body_->has_body()) co_return std::string();
  co_return co_await body_->read_all();
}

}  // namespace http
