// The framework's own exceptions: routing raises them, the exception handler
// renders them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

#include "base/errors.hpp"
#include "tracer/symbolised.hpp"

namespace http {
class Context;
}

namespace skiff::exceptions {

// No route for the request: "Requested path: 'GET:/x' was not found."
class RouteNotFound : public errors::Error {
 public:
  explicit RouteNotFound(const http::Context& ctx);
  std::string_view type_name() const noexcept override {
    return "Skiff::Exceptions::RouteNotFound";
  }
};

// The response's status has a registered error block: "Rendered error with 403".
class CustomException : public errors::Error {
 public:
  explicit CustomException(const http::Context& ctx);
  std::string_view type_name() const noexcept override {
    return "Skiff::Exceptions::CustomException";
  }
};

// A route path that does not begin with "/".
class InvalidPathStartException : public errors::Error {
 public:
  InvalidPathStartException(const std::string& method, const std::string& path);
  std::string_view type_name() const noexcept override {
    return "Skiff::Exceptions::InvalidPathStartException";
  }
};

// An error answered with a status of its own instead of 500 (504 when what
// the server waited on took too long, say); otherwise handled like any error:
// logged, then the error block of its status, the developer page or, in
// production, the plain status answer.
class StatusError : public errors::Error {
 public:
  StatusError(int status, const std::string& message) : errors::Error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The full description the log shows: message, type, trace lines (one frame
// each, names shortened), causes. Waits for the symbolising helper without
// holding the thread; the exception's own frames come along for its page.
struct Description {
  std::string text;
  tracer::SymbolisedTrace trace;
};
boost::asio::awaitable<Description> describe(const std::exception& e);

// The same text, blocking until the helper answers: only where nothing is
// served.
std::string full_description(const std::exception& e);

// The same for any caught exception; one that is not a std::exception is
// described by base::describe's fixed text, on a line of its own.
std::string full_description(const std::exception_ptr& error);

// The report of an exception that ends the program: "Unhandled exception: "
// and its full description, written to standard error after whatever standard
// output still holds.
void report_unhandled(const std::exception& e);

}  // namespace skiff::exceptions
