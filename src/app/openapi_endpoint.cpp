#include "app/openapi_endpoint.hpp"

#include "server_core/context.hpp"
#include "skiff/dsl.hpp"

namespace app {

namespace {

// Open to all, even with tokens configured: the document describes routes
// and settings, never a token, a strategy or a run, and clients and tools
// read it before they hold a token.
boost::asio::awaitable<void> serve_document(http::Context& ctx) {
  auto& response = ctx.response;
  response.set_content_type("application/json");
  response.set_header("X-Content-Type-Options", "nosniff");
  co_await response.write(kOpenApiDocument);
}

}  // namespace

void add_openapi_route() { skiff::get("/openapi.json", skiff::VoidBlock(serve_document)); }

}  // namespace app
