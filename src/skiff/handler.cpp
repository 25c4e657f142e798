/*
 * Defines the shared route trees and two handlers that pass requests on, one of them after setting
 * response headers.
 */
#include "skiff/handler.hpp"

#include "server_core/context.hpp"
#include "skiff/config.hpp"

namespace skiff {

radix::Tree<std::string> Handler::only_routes_tree;
radix::Tree<std::string> Handler::exclude_routes_tree;
InitHandler InitHandler::INSTANCE;

boost::asio::awaitable<void> Handler::call(http::Context& ctx) { co_await call_next(ctx); }

boost::asio::awaitable<void> InitHandler::call(http::Context& ctx) {
  if (config().powered_by) ctx.response.add_header("X-Powered-By", "Skiff");
  // Set before the chain goes on, so later handlers can still replace it.
  if (!ctx.response.headers().contains("Content-Type")) ctx.response.set_content_type("text/html");
  co_await call_next(ctx);
}

}  // namespace skiff
