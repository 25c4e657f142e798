// Runs asked for with "Prefer: respond-async": answered 202 with their record
// at once, then run on a task of their own, in the same queue and under the
// same limits as any run, their output echoed and recorded.
//
//   if (wants_detached(ctx.request) && control.run_keeper)
//     co_return co_await answer_detached(ctx, {dir, name, query, body, settings, limit, grace},
//                                        control);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "app/strategy_settings.hpp"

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
  // The strategy settings as the request found them, and the time limit and
  // grace they and the request's headers give the run.
  std::shared_ptr<const StrategySettingsTable> settings;
  std::optional<Settings::Duration> limit;
  Settings::Duration grace;
};

// RFC 7240 4.1: the client prefers an answer before the work is done.
bool wants_detached(const http::Request& request);

// Creates the record (or finds the one of a repeated Idempotency-Key),
// answers, and leaves the run going on its own task.
boost::asio::awaitable<void> answer_detached(http::Context& ctx, DetachedRequest request,
                                             RunControl& control);

}  // namespace app
