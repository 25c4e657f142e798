#include "skiff/ext/context.hpp"

#include "server_core/context.hpp"
#include "skiff/param_parser.hpp"
#include "skiff/route_handler.hpp"
#include "skiff/websocket.hpp"

namespace skiff {

namespace {
// The framework's per-request data, kept in the context's extension slot.
struct ContextData : http::Extension {
  std::unique_ptr<ParamParser> params;
};

ContextData& data(http::Context& ctx) {
  if (!ctx.extension) ctx.extension = std::make_unique<ContextData>();
  return static_cast<ContextData&>(*ctx.extension);
}
}  // namespace

std::shared_ptr<const radix::Result<Route>> route_lookup(http::Context& ctx) {
  return RouteHandler::INSTANCE.lookup_route(ctx.request.method(), ctx.request.path());
}

bool route_found(http::Context& ctx) { return route_lookup(ctx)->found(); }

const Route& route(http::Context& ctx) {
  // The tree keeps the route alive after the lookup result is gone.
  return route_lookup(ctx)->payload();
}

radix::Result<WebSocket> ws_route_lookup(http::Context& ctx) {
  return WebSocketHandler::INSTANCE.lookup_ws_route(ctx.request.path());
}

bool ws_route_found(http::Context& ctx) { return ws_route_lookup(ctx).found(); }

const WebSocket& websocket(http::Context& ctx) {
  auto lookup = ws_route_lookup(ctx);
  return lookup.payload();  // the tree keeps the route alive
}

ParamParser& params(http::Context& ctx) {
  auto& d = data(ctx);
  if (!d.params) d.params = std::make_unique<ParamParser>(ctx.request, route_lookup(ctx)->params());
  return *d.params;
}

}  // namespace skiff
