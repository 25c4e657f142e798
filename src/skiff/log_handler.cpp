/*
 * Times each request around the rest of the chain, builds one line from the outcome and sends it
 * to the given stream or, without one, to standard output. Lines take one of two paths: write puts
 * them out at once, while write_async may suspend its caller until standard output has room. The
 * free functions add the newline and pass the text to the configured logger.
 */
#include "skiff/log_handler.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <ostream>

#include "base/output.hpp"
#include "server_core/context.hpp"
#include "skiff/config.hpp"

namespace skiff {

namespace {
// Shortest text that reads back as the same double, always with a decimal point.
std::string shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // A whole value such as 12 prints without a point and becomes "12.0"; text with a point or an
  // exponent stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}
}  // namespace

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  // The unit is chosen before rounding: 3,274,000 ns gives "3.27ms", while 999,999 ns is still
  // below 1 ms and rounds up to "1000.0µs".
  double millis = static_cast<double>(elapsed.count()) / 1'000'000.0;
  // std::nearbyint rounds halfway cases to even under the default rounding mode.
  if (millis >= 1.0) return shortest(std::nearbyint(millis * 100) / 100) + "ms";
  return shortest(std::nearbyint(millis * 1000 * 100) / 100) + "\u00b5s";
}

boost::asio::awaitable<void> BaseLogHandler::write_async(std::string message) {
  write(message);
  co_return;
}

LogHandler::LogHandler() = default;
LogHandler::LogHandler(std::ostream& out) : out_(&out) {}

boost::asio::awaitable<void> LogHandler::call(http::Context& ctx) {
  auto start = std::chrono::steady_clock::now();
  // An exception from the chain passes straight through here, so that request gets no line.
  co_await call_next(ctx);
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string line = utc_now();
  line += ' ';
  line += std::to_string(ctx.response.status_code());
  line += ' ';
  line += ctx.request.method();
  line += ' ';
  line += ctx.request.target();
  line += ' ';
  line += elapsed_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  line += '\n';
  co_await write_async(std::move(line));
}

void LogHandler::write(std::string_view message) {
  if (!out_) return base::standard_output().write_now(message);
  *out_ << message;
  // Flushed after each message, so that nothing lingers in the stream's buffer.
  out_->flush();
}

boost::asio::awaitable<void> LogHandler::write_async(std::string message) {
  if (!out_) {
    co_await base::standard_output().write(std::move(message), base::Output::Kind::kLog);
    co_return;
  }
  write(message);
}

boost::asio::awaitable<void> NullLogHandler::call(http::Context& ctx) { co_await call_next(ctx); }

void log(std::string_view message) {
  std::string line(message);
  // Joined beforehand so that the text and its newline go out in a single write.
  line += '\n';
  config().logger().write(line);
}

boost::asio::awaitable<void> log_async(std::string message) {
  message += '\n';
  co_await config().logger().write_async(std::move(message));
}

}  // namespace skiff
