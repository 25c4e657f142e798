// Turns failures further down the chain into responses: the 404 page for an
// unknown route, registered error blocks, and 500 answers (the developer page
// outside production, the fixed page in production), logging what failed.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "server_core/handler.hpp"
#include "tracer/symbolised.hpp"

namespace skiff {

class ExceptionHandler : public http::Handler {
 public:
  boost::asio::awaitable<void> call(http::Context& ctx) override;
  // Renders the registered block for `status`; false when there is none or the
  // response is closed.
  static boost::asio::awaitable<bool> call_exception_with_status_code(http::Context& ctx,
                                                                      const std::exception& error,
                                                                      int status);
  // `frames` are the error's own, already symbolised (for the developer page).
  static boost::asio::awaitable<void> render_500(http::Context& ctx, const std::exception& error,
                                                 bool verbose,
                                                 const tracer::SymbolisedTrace& frames);
};

// The developer page for a failed request, as a complete HTML document, from
// the error's symbolised frames: rendering reads no file.
std::string render_exception_page(http::Context& ctx, const std::exception& error,
                                  const tracer::SymbolisedTrace& frames);

}  // namespace skiff
