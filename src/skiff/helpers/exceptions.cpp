#include "skiff/helpers/exceptions.hpp"

#include <cstdio>

#include "base/describe.hpp"
#include "server_core/context.hpp"
#include "tracer/capture.hpp"

namespace skiff::exceptions {

RouteNotFound::RouteNotFound(const http::Context& ctx)
    : errors::Error("Requested path: '" + ctx.request.method() + ":" + ctx.request.path() +
                    "' was not found.") {}

CustomException::CustomException(const http::Context& ctx)
    : errors::Error("Rendered error with " + std::to_string(ctx.response.status_code())) {}

InvalidPathStartException::InvalidPathStartException(const std::string& method,
                                                     const std::string& path)
    : errors::Error("Route declaration " + method + " \"" + path +
                    "\" needs to start with '/', should be " + method + " \"/" + path + "\"") {}

std::string full_description(const std::exception& e) {
  std::string out = base::describe(e) + "\n";
  for (const auto& line : tracer::backtrace_lines(e)) out += "  from " + line + "\n";
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += "Caused by: " + full_description(cause);
  } catch (...) {
    out += "Caused by: unknown exception\n";
  }
  return out;
}

std::string full_description(const std::exception_ptr& error) {
  const std::exception* e = base::std_exception_in(error);
  return e ? full_description(*e) : base::describe(error) + "\n";
}

void report_unhandled(const std::exception& e) {
  std::fflush(stdout);
  const std::string report = "Unhandled exception: " + full_description(e);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace skiff::exceptions
