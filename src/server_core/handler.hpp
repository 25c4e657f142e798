// A member of the handler chain: `call` either answers or passes the context on
// with `call_next`. The end of the chain answers the plain 404.
//
//   class Hello : public http::Handler {
//     boost::asio::awaitable<void> call(http::Context& ctx) override { co_await
//     ctx.response.write("hi"); }
//   };
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace http {

class Context;

class Handler {
 public:
  using Callback = std::function<boost::asio::awaitable<void>(Context&)>;

  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> call(Context& ctx) = 0;

  // Calls the next handler, or the next callback; at the end of the chain answers
  // 404 with the plain status answer.
  boost::asio::awaitable<void> call_next(Context& ctx);

  Handler* next() const { return next_; }
  void set_next(Handler* next) {
    next_ = next;
    next_callback_ = nullptr;
  }
  void set_next(Callback next) {
    next_ = nullptr;
    next_callback_ = std::move(next);
  }

 private:
  Handler* next_ = nullptr;
  Callback next_callback_;
};

}  // namespace http
