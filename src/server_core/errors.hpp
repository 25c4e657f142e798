// Errors raised by the HTTP server core.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace http {

// A request the core refuses (malformed, too large, ...): carries the status to answer.
class ClientError : public errors::Error {
 public:
  ClientError(int status, const std::string& message) : errors::Error(message), status_(status) {}
  int status() const noexcept { return status_; }
  std::string_view type_name() const noexcept override { return "HTTP::Server::ClientError"; }

 private:
  int status_;
};

ERRORS_DEFINE(BindError, errors::Error, "Socket::BindError");

// The peer went away (or stopped reading) while we wrote to it or read its body.
ERRORS_DEFINE(ClientDisconnected, errors::IOError, "IO::Error");

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status) noexcept;

}  // namespace http
