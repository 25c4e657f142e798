// What the framework adds to the request context: route lookups, websocket
// route lookups and the lazily built parameter parser.
//
//   auto name = skiff::params(ctx).url_param("strategy");
#pragma once

#include <memory>

#include "radix/result.hpp"
#include "skiff/route.hpp"

namespace http {
class Context;
}

namespace skiff {

class ParamParser;
class WebSocket;

std::shared_ptr<const radix::Result<Route>> route_lookup(http::Context& ctx);
bool route_found(http::Context& ctx);
// The matched route; fails with "Radix::Result(T)#payload cannot be nil" when none.
const Route& route(http::Context& ctx);

radix::Result<WebSocket> ws_route_lookup(http::Context& ctx);
bool ws_route_found(http::Context& ctx);
const WebSocket& websocket(http::Context& ctx);

// The request's parameter parser, created on first use.
ParamParser& params(http::Context& ctx);

}  // namespace skiff
