// The chain handler that serves the public folder: GET and HEAD requests for
// files below it, with redirects to canonical paths, optional directory
// listings, validators and 304 answers. Whatever it does not serve goes on to
// the next handler unchanged.
//
//   skiff::StaticFileHandler files("/srv/app/public", skiff::StaticOptions{});
//   http::Server server(io, {&files, &routes});
#pragma once

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <string>
#include <string_view>

#include "server_core/handler.hpp"
#include "skiff/config.hpp"
#include "skiff/helpers/detail/small_files.hpp"

namespace http {
class Context;
class Response;
}  // namespace http

namespace skiff {

class StaticFileHandler : public http::Handler {
 public:
  // `public_dir` should be absolute (a relative one is taken against the working
  // directory now). Without `fallthrough`, requests it does not serve get 404
  // (405 for other methods) instead of going on.
  StaticFileHandler(std::string public_dir, StaticOptions options, StaticHeaderHook hook = {},
                    bool fallthrough = true);

  boost::asio::awaitable<void> call(http::Context& ctx) override;

  const std::string& public_dir() const { return public_dir_; }
  bool fallthrough() const { return fallthrough_; }

  // Replaces the options; a flag instead of a table turns listing and compression off.
  void set_static_serving(StaticServing serving) { serving_ = std::move(serving); }
  void set_static_header_hook(StaticHeaderHook hook) { hook_ = std::move(hook); }
  // Reads the options and the hook from these objects on every request from now
  // on (the configuration's fields), so later changes to them apply. Both must
  // outlive the handler.
  void follow(const StaticServing& serving, const StaticHeaderHook& hook) {
    live_serving_ = &serving;
    live_hook_ = &hook;
  }
  const StaticServing& static_serving() const { return live_serving_ ? *live_serving_ : serving_; }
  const StaticHeaderHook& static_header_hook() const { return live_hook_ ? *live_hook_ : hook_; }
  // How many small files are kept in memory now.
  std::size_t kept_files() const { return small_files_.size(); }

 private:
  boost::asio::awaitable<void> pass_on(http::Context& ctx);
  // 302 to `url`, percent-encoded; nothing else is written.
  static void redirect_to(http::Context& ctx, std::string_view url);
  // The weak "Etag" and "Last-Modified" of a file's modification time.
  static void add_cache_headers(http::Response& response, const struct ::timespec& modified);
  // Whether the request's validators still match the file (RFC 9110 13.2.2 order).
  static bool cache_request(const http::Context& ctx, const struct ::timespec& modified);
  static std::string etag(const struct ::timespec& modified);
  static const struct ::timespec& modification_time(const struct ::stat& info) {
    return info.st_mtim;
  }
  // The HTML listing of `path`'s entries, linked below `request_path`; reads the
  // open directory `fd` (taking it over) when there is one.
  static boost::asio::awaitable<void> directory_listing(http::Response& response,
                                                        std::string_view request_path,
                                                        const std::string& path, int fd = -1);

  std::string public_dir_;
  StaticServing serving_;
  StaticHeaderHook hook_;
  const StaticServing* live_serving_ = nullptr;
  const StaticHeaderHook* live_hook_ = nullptr;
  bool fallthrough_;
  detail::SmallFiles small_files_;
};

}  // namespace skiff
