// Exchanges without sockets for tests: a response whose bytes go to a string, a
// request body taken from a string, and a coroutine run to its end.
//
//   test_support::Exchange ex("GET", "/users/7");
//   test_support::run([&]() -> boost::asio::awaitable<void> { co_await handler.call(ex.ctx); });
//   ex.sink.sent;  // the response as it would have gone out
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "server_core/context.hpp"

namespace test_support {

// Collects the bytes a response sends, as a connection would.
class StringSink : public http::detail::Sink {
 public:
  boost::asio::awaitable<void> write(std::span<const std::string_view> pieces) override {
    for (auto piece : pieces) sent += piece;
    co_return;
  }
  bool zero_copy_files() const override { return false; }
  boost::asio::awaitable<void> send_file(int, std::uint64_t, std::uint64_t) override { co_return; }

  std::string sent;
};

class StringBody : public http::detail::BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  bool has_body() const override { return !body_.empty(); }
  boost::asio::awaitable<std::string> read_all() override { co_return body_; }

 private:
  std::string body_;
};

// A request/response pair as the server core would build it (HTTP/1.1).
struct Exchange {
  Exchange(std::string method, std::string target, http::Headers headers = {},
           std::string body = "")
      : body(std::move(body)),
        ctx(http::Request(method, std::move(target), 11, std::move(headers), &this->body),
            http::Response(&sink, 11, method == "HEAD")) {}

  StringSink sink;
  StringBody body;
  http::Context ctx;
};

// Runs a coroutine to its end on a private io_context; rethrows what it threw.
template <class F>
void run(F f) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace test_support
