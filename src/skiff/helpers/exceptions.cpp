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

// The bytes of one trace's lines in the log: with the message, one record
// stays under 8 KiB. The developer page shows every frame.
constexpr std::size_t kTraceBudget = 7 * 1024;

// The trace's lines; when they are more than the budget, the innermost (where
// it failed) and the outermost (how it got there) that fit, and one line
// saying how many frames of the middle (the event loop's) were left out.
void append_link(std::string& out, const Chain::Link& link, const tracer::SymbolisedTrace& frames) {
  out += link.text;
  std::vector<std::string> lines = frames.lines();
  for (auto& line : lines) line = "  from " + line + "\n";
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size();
  std::size_t head = lines.size(), tail = 0;
  if (total > kTraceBudget) {
    std::size_t used = 0;
    for (head = 0; head < lines.size() && used + lines[head].size() <= kTraceBudget * 2 / 3; ++head)
      used += lines[head].size();
    while (tail < lines.size() - head &&
           used + lines[lines.size() - 1 - tail].size() <= kTraceBudget - 64) {
      used += lines[lines.size() - 1 - tail].size();
      ++tail;
    }
  }
  for (std::size_t i = 0; i < head; ++i) out += lines[i];
  if (head + tail < lines.size())
    out += "  from \u2026 (" + std::to_string(lines.size() - head - tail) + " frames left out)\n";
  for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) out += lines[i];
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
