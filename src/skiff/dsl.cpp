/*
 * Turns an application's registration calls into entries of the shared handlers and the
 * configuration. Routes for HTTP methods pass through one path check, and blocks that yield
 * nothing are first adapted, so that RouteHandler receives a single kind of block. WebSocket
 * routes, error blocks and filters are handed on without that check.
 */
#include "skiff/dsl.hpp"

#include "skiff/filter_handler.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/route_handler.hpp"

namespace skiff {

namespace {
void add(const std::string& method, const std::string& path, Route::Block block) {
  // "users" is refused and "/users" accepted. Emptiness is tested first because front() on an
  // empty string is undefined.
  if (path.empty() || path.front() != '/')
    throw exceptions::InvalidPathStartException(method, path);
  RouteHandler::INSTANCE.add_route(method, path, std::move(block));
}

Route::Block wrap(VoidBlock block) {
  // The coroutine reads block from the closure itself, so the stored Route::Block must outlive
  // every call still suspended in it.
  return [block = std::move(block)](http::Context& ctx) -> boost::asio::awaitable<std::string> {
    co_await block(ctx);
    // An empty string stands for a block without text of its own.
    co_return std::string();
  };
}
}  // namespace

void get(const std::string& p, Route::Block b) { add("GET", p, std::move(b)); }
void get(const std::string& p, VoidBlock b) { add("GET", p, wrap(std::move(b))); }
void post(const std::string& p, Route::Block b) { add("POST", p, std::move(b)); }
void post(const std::string& p, VoidBlock b) { add("POST", p, wrap(std::move(b))); }
void put(const std::string& p, Route::Block b) { add("PUT", p, std::move(b)); }
void put(const std::string& p, VoidBlock b) { add("PUT", p, wrap(std::move(b))); }
void patch(const std::string& p, Route::Block b) { add("PATCH", p, std::move(b)); }
void patch(const std::string& p, VoidBlock b) { add("PATCH", p, wrap(std::move(b))); }
// The trailing underscore is needed because delete is a C++ keyword.
void delete_(const std::string& p, Route::Block b) { add("DELETE", p, std::move(b)); }
void delete_(const std::string& p, VoidBlock b) { add("DELETE", p, wrap(std::move(b))); }
void options(const std::string& p, Route::Block b) { add("OPTIONS", p, std::move(b)); }
void options(const std::string& p, VoidBlock b) { add("OPTIONS", p, wrap(std::move(b))); }

void ws(const std::string& path, WebSocket::Block block) {
  WebSocketHandler::INSTANCE.add_route(path, std::move(block));
}

void error(int status, ErrorBlock block) { config().add_error_handler(status, std::move(block)); }

void before(const std::string& verb, const std::string& path, VoidBlock block) {
  // The phase travels as a string; before and after share one FilterHandler and differ only in it.
  FilterHandler::instance().add(verb, path, "before", std::move(block));
}

void after(const std::string& verb, const std::string& path, VoidBlock block) {
  FilterHandler::instance().add(verb, path, "after", std::move(block));
}

}  // namespace skiff
