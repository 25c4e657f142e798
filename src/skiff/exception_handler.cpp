/*
 * Catches what the later handlers of the chain throw and turns it into an answer. The exception's
 * type decides the route: a disconnect is passed on, missing routes and custom exceptions go to
 * the registered error blocks, and refused requests get their own status. Other errors are logged,
 * then answered by the block for their status or, failing that, by a built-in page or plain
 * status. Outside production that page shows the request and the backtrace.
 */
#include "skiff/exception_handler.hpp"

#include <algorithm>

#include "base/percent.hpp"
#include "exception_page/exception_page.hpp"
#include "server_core/context.hpp"
#include "server_core/errors.hpp"
#include "skiff/config.hpp"
#include "skiff/form_decoder.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/helpers/templates.hpp"
#include "skiff/log_handler.hpp"
#include "tracer/backtrace.hpp"

namespace skiff {

std::string render_exception_page(http::Context& ctx, const std::exception& error,
                                  const tracer::SymbolisedTrace& frames) {
  exception_page::PageData data;
  auto query = parse_part(ctx.request.query().value_or(""));
  for (const auto& [name, value] : query.to_map()) {
    data.query_params.emplace_back(name, value);
    if (!data.query_string.empty()) data.query_string += '&';
    // The pairs were decoded by parse_part, so they are encoded again; otherwise a value such as
    // "a&b" would read as two parameters.
    data.query_string += base::percent_encode(name, base::UrlText::kForm) + "=" +
                         base::percent_encode(value, base::UrlText::kForm);
  }
  for (const auto& field : ctx.response.headers().fields()) {
    const auto& [name, value] = field;
    // Repeated names share one entry, in order of first appearance: two Vary fields become one
    // entry with two values.
    auto it = std::find_if(data.response_headers.begin(), data.response_headers.end(),
                           [&](const auto& h) { return h.first == field.first; });
    if (it == data.response_headers.end())
      data.response_headers.push_back({name, {value}});
    else
      it->second.push_back(value);
  }
  for (const auto& cookie : ctx.response.cookies())
    data.session.emplace_back(cookie.name, cookie.inspect());
  data.method = ctx.request.method();
  data.path = ctx.request.path();
  data.message = error.what();
  data.frames = frames.backtrace().frames;
  // Taken from the response, so callers must set the status code before rendering.
  data.title = "Error " + std::to_string(ctx.response.status_code());
  data.request_uri = ctx.request.header("Host").value_or("") + data.path;
  exception_page::SkiffExceptionPage page(std::move(data));
  std::string out;
  page.to_s(out);
  return out;
}

// Returns true only after a registered block's text was written. A closed response or a status
// without a block gives false and leaves the response untouched.
boost::asio::awaitable<bool> ExceptionHandler::call_exception_with_status_code(
    http::Context& ctx, const std::exception& error, int status) {
  if (ctx.response.closed()) co_return false;
  auto& handlers = Config::ERROR_HANDLERS;
  auto block = handlers.find(status);
  if (block == handlers.end()) co_return false;
  // A content type chosen before the failure is kept; HTML is only the default.
  if (!ctx.response.headers().contains("Content-Type")) ctx.response.set_content_type("text/html");
  ctx.response.set_status_code(status);
  co_await ctx.response.write(block->second(ctx, error));
  co_return true;
}

boost::asio::awaitable<void> ExceptionHandler::render_500(http::Context& ctx,
                                                          const std::exception& error, bool verbose,
                                                          const tracer::SymbolisedTrace& frames) {
  ctx.response.set_content_type("text/html");
  ctx.response.set_status_code(500);
  if (verbose)
    co_await ctx.response.write(render_exception_page(ctx, error, frames));
  else
    co_await ctx.response.write(templates::ERROR_500_PAGE);
}

boost::asio::awaitable<void> ExceptionHandler::call(http::Context& ctx) {
  std::exception_ptr failure;
  try {
    co_await call_next(ctx);
  } catch (...) {
    // Only stored here, because co_await is not allowed inside a catch clause.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Classify outside the catch: a coroutine cannot await inside a handler block.
  // `failure` keeps the exception object alive.
  const std::exception* caught = nullptr;
  // Something thrown that is not a std::exception matches neither clause and leaves this
  // coroutine, so caught is set whenever the code below runs.
  try {
    std::rethrow_exception(failure);
  } catch (const http::ClientDisconnected&) {
    throw;  // nobody is left to answer
  } catch (const std::exception& e) {
    caught = &e;
  }
  const std::exception& error = *caught;
  if (auto* not_found = dynamic_cast<const exceptions::RouteNotFound*>(&error)) {
    // The result is ignored: without a block for 404 nothing is written here.
    co_await call_exception_with_status_code(ctx, *not_found, 404);
    co_return;
  }
  if (auto* custom = dynamic_cast<const exceptions::CustomException*>(&error)) {
    // The status comes from the response, not the exception: if it was set to 403 before the
    // throw, the block for 403 is looked up.
    co_await call_exception_with_status_code(ctx, *custom, ctx.response.status_code());
    co_return;
  }
  if (auto* refused = dynamic_cast<const http::ClientError*>(&error)) {
    // A request the core refused mid-way (body too large, malformed): its own status.
    if (!ctx.response.headers_sent() && !ctx.response.closed()) {
      // Part of the request may still be unread on the connection, and its bytes could be taken
      // for the next request.
      ctx.response.set_keep_alive(false);
      co_await ctx.response.respond_with_status(refused->status());
    }
    co_return;
  }
  // Symbolised once, off the event loop, for both the log and the page.
  exceptions::Description description = co_await exceptions::describe(error);
  log("Exception: " + description.text);
  const auto* with_status = dynamic_cast<const exceptions::StatusError*>(&error);
  // Errors that carry no status count as 500.
  const int status = with_status ? with_status->status() : 500;
  // A registered block wins over the built-in pages, in production as well, and for 500 too.
  if (Config::ERROR_HANDLERS.count(status)) {
    co_await call_exception_with_status_code(ctx, error, status);
    co_return;
  }
  if (ctx.response.closed()) co_return;
  // Any environment name other than exactly "production" gets the detailed page, including an
  // empty one.
  const bool verbose = config().environment != "production";
  if (status == 500) {
    co_await render_500(ctx, error, verbose, description.trace);
  } else if (verbose) {
    ctx.response.set_content_type("text/html");
    // Must precede the rendering below, which puts this code in the page title.
    ctx.response.set_status_code(status);
    co_await ctx.response.write(render_exception_page(ctx, error, description.trace));
  } else if (!ctx.response.headers_sent()) {
    co_await ctx.response.respond_with_status(status);
  }
}

}  // namespace skiff
