// Runs asked for with "Prefer: respond-async": answered 202 with their record
// at once, then run on a task of their own, in the same queue and under the
// same limits as any run, their output echoed and recorded.
//
//   if (wants_detached(ctx.request) && control.run_keeper)
//     co_return co_await answer_detached(ctx, {dir, name, query, body}, control);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace http {
class Context;
class Request;
}  // namespace http

namespace app {

class RunControl;

struct DetachedRequest {
  std::string command;  // the strategy's path
  std::string name;
  std::string query;
  std::string body;
};

// RFC 7240 4.1: the client prefers an answer before the work is done.
bool wants_detached(const http::Request& request);

// Creates the record (or finds the one of a repeated Idempotency-Key),
// answers, and leaves the run going on its own task.
boost::asio::awaitable<void> answer_detached(http::Context& ctx, DetachedRequest request,
                                             RunControl& control);

}  // namespace app
