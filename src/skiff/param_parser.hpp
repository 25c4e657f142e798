// The parameters of one request, each part worked out on first use and kept:
// `url` (the route's placeholders, percent-decoded), `query` (the query
// string) and `json` (the members of a JSON body, read only when asked for).
//
//   auto& p = skiff::params(ctx);
//   std::string name = co_await ... p.url_param("strategy");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "radix/params.hpp"
#include "skiff/form_decoder.hpp"

namespace http {
class Request;
}

namespace skiff {

class ParamParser {
 public:
  // `captured` is copied: decoding never touches the route lookup's (cached) values.
  ParamParser(http::Request& request, const radix::Params& captured);
  ~ParamParser();

  const radix::Params& url();
  // Strict lookup: fails with "Missing hash key: \"name\"" (KeyError).
  const std::string& url_param(std::string_view name);
  const QueryParams& query();
  // The body's members (an object), "_json" → the array, or empty.
  boost::asio::awaitable<const nlohmann::ordered_json*> json();

  // Takes the request body its caller has read already (a signature check
  // needs the raw bytes): the json part reads this instead of the request.
  void use_body(std::string raw);

  void parse_url();
  void parse_query();
  boost::asio::awaitable<void> parse_json();

 private:
  http::Request& request_;
  radix::Params url_;
  QueryParams query_;
  std::unique_ptr<nlohmann::ordered_json> json_;
  std::optional<std::string> body_;
  bool url_parsed_ = false;
  bool query_parsed_ = false;
  bool json_parsed_ = false;
};

}  // namespace skiff
