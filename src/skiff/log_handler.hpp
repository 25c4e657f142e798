// Request logging: one line per request after the rest of the chain returned,
// and the framework's own lines (`log`), all through the configured logger.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "server_core/handler.hpp"

namespace skiff {

class BaseLogHandler : public http::Handler {
 public:
  // Writes at once, whatever the room: for the few lines outside a request.
  virtual void write(std::string_view message) = 0;
  // Writes when there is room, waiting without blocking the thread.
  virtual boost::asio::awaitable<void> write_async(std::string message);
};

class LogHandler : public BaseLogHandler {
 public:
  LogHandler();  // standard output
  explicit LogHandler(std::ostream& out);
  boost::asio::awaitable<void> call(http::Context& ctx) override;
  void write(std::string_view message) override;
  boost::asio::awaitable<void> write_async(std::string message) override;

 private:
  std::ostream* out_ = nullptr;  // standard output when null
};

class NullLogHandler : public BaseLogHandler {
 public:
  boost::asio::awaitable<void> call(http::Context& ctx) override;
  void write(std::string_view) override {}
};

// "3.27ms" or "850.5µs": two decimals at most, halfway values to the even neighbour.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

// Writes message + "\n" through the configured logger at once.
void log(std::string_view message);
// The same from a request's task: waits while the log's buffer is full.
boost::asio::awaitable<void> log_async(std::string message);

}  // namespace skiff
