#include "skiff/helpers/exceptions.hpp"

#include <cstdio>
#include <vector>

#include "base/describe.hpp"
#include "server_core/context.hpp"
#include "tracer/capture.hpp"
#include "tracer/symboliser.hpp"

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

namespace {

// An exception and its causes, each with its trace copied out at once: other
// throws reuse the records while the helper is asked.
struct Chain {
  struct Link {
    std::string text;  // "Caused by: " for the causes included
    tracer::Trace trace;
  };
  std::vector<Link> links;
  std::string ending;  // a cause that is no std::exception
};

Chain chain_of(const std::exception& e) {
  Chain chain;
  for (const std::exception* at = &e; at;) {
    const std::string prefix = chain.links.empty() ? "" : "Caused by: ";
    chain.links.push_back({prefix + base::describe(*at) + "\n", tracer::trace_of(*at)});
    const std::exception* cause = nullptr;
    try {
      std::rethrow_if_nested(*at);
    } catch (const std::exception& nested) {
      cause = &nested;  // lives in the nested_exception, which *at holds
    } catch (...) {
      chain.ending = "Caused by: unknown exception\n";
    }
    at = cause;
  }
  return chain;
}

void append_link(std::string& out, const Chain::Link& link, const tracer::SymbolisedTrace& frames) {
  out += link.text;
  for (const auto& line : frames.lines()) out.append("  from ").append(line).append("\n");
}

}  // namespace

boost::asio::awaitable<Description> describe(const std::exception& e) {
  const Chain chain = chain_of(e);
  Description out;
  for (std::size_t i = 0; i < chain.links.size(); ++i) {
    tracer::SymbolisedTrace frames = co_await tracer::symbolise(chain.links[i].trace);
    append_link(out.text, chain.links[i], frames);
    if (i == 0) out.trace = std::move(frames);
  }
  out.text += chain.ending;
  co_return out;
}

std::string full_description(const std::exception& e) {
  const Chain chain = chain_of(e);
  std::string out;
  for (const auto& link : chain.links) append_link(out, link, tracer::symbolise_now(link.trace));
  return out + chain.ending;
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
