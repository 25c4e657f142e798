/*
 * Works out the parts of a request's parameters on demand and keeps the results for later calls.
 * The accessors run the matching parse step once and set its flag only after that step has
 * returned, so an exception leaves the part unmarked. The references and the pointer they hand out
 * belong to the parser and must not outlive it.
 */
#include "skiff/param_parser.hpp"

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "server_core/request.hpp"
#include "skiff/json.hpp"

namespace skiff {

ParamParser::ParamParser(http::Request& request, const radix::Params& captured)
    : request_(request),
      url_(captured),
      json_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}

ParamParser::~ParamParser() = default;

void ParamParser::parse_url() {
  radix::Params decoded;
  for (const auto& [name, raw] : url_) {
    std::string value = raw;
    if (!raw.empty()) {
      try {
        value = unescape_url_param(raw);
      } catch (const std::exception&) {
        // Undecodable text stays as it came.
      }
    }
    // Decoded values replace the captured ones below, so a second run would decode twice ("%2541"
    // to "%41" to "A"); go through url() instead.
    decoded.set(name, value);
  }
  url_ = std::move(decoded);
}

const radix::Params& ParamParser::url() {
  if (!url_parsed_) {
    parse_url();
    url_parsed_ = true;
  }
  return url_;
}

const std::string& ParamParser::url_param(std::string_view name) {
  const std::string* value = url().get(name);
  if (!value) throw errors::KeyError("Missing hash key: " + errors::inspect(name));
  return *value;
}

void ParamParser::parse_query() { query_ = parse_part(request_.query().value_or(std::string())); }

const QueryParams& ParamParser::query() {
  if (!query_parsed_) {
    parse_query();
    query_parsed_ = true;
  }
  return query_;
}

// Must come before the first json() call, which marks the part as parsed; the Content-Type check
// still applies.
void ParamParser::use_body(std::string raw) { body_ = std::move(raw); }

boost::asio::awaitable<void> ParamParser::parse_json() {
  if (!body_ && !request_.has_body()) co_return;
  auto type = request_.header("Content-Type");
  // Compares just the first 16 characters, so "application/json; charset=utf-8" passes; other
  // types leave the object empty.
  if (!type || type->compare(0, 16, "application/json") != 0) co_return;
  std::string body;
  if (body_)
    body = std::move(*body_);
  else
    body = co_await request_.read_body();
  nlohmann::ordered_json value = parse_json_text(body);
  // {"a":1} is merged as a = 1 and [1,2] is stored under "_json"; a bare 5 or null adds nothing.
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) (*json_)[name] = std::move(member);
  } else if (value.is_array()) {
    (*json_)["_json"] = std::move(value);
  }
}

boost::asio::awaitable<const nlohmann::ordered_json*> ParamParser::json() {
  if (!json_parsed_) {
    co_await parse_json();
    json_parsed_ = true;
  }
  co_return json_.get();
}

}  // namespace skiff
