// A run's output streamed to its client as Server-Sent Events while it runs:
// the answer's head goes out at the start, then one event per output line, a
// keep-alive comment after a silence, and the exit event at the end. Events
// wait in a small buffer written by a task of their own; while it is full,
// whoever sends waits (so a run stops reading its child for a client that
// reads slowly). A client that stops reading for the write timeout is
// dropped: sending then does nothing, and the run goes on as if it had
// never streamed.
//
//   EventStream stream(ctx.response, executor, 15s);
//   co_await stream.open();
//   co_await stream.send(EventStream::data("", line));
//   co_await stream.send(EventStream::data("exit", R"({"status":0})"));
//   co_await stream.close();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/wait/event.hpp"

namespace http {
class Request;
class Response;
}  // namespace http

namespace app {

class EventStream {
 public:
  // Buffered beyond this, senders wait.
  static constexpr std::size_t kBufferLimit = 64 * 1024;

  // Whether the request's Accept header lists text/event-stream.
  static bool wanted(const http::Request& request);

  // One event: "event: <name>" unless the name is empty, one "data:" field per
  // line of `text` (bytes that are not UTF-8 shown as U+FFFD; a bare CR ends a
  // field as SSE reads it), and the empty line that dispatches it.
  static std::string data(std::string_view name, std::string_view text);

  // `keepalive`: the silence after which a comment goes out (none: never).
  EventStream(http::Response& response, boost::asio::any_io_executor executor,
              std::optional<std::chrono::nanoseconds> keepalive);
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // Sends the answer's head (200, text/event-stream, no caching, no proxy
  // buffering) and starts the writer.
  boost::asio::awaitable<void> open();
  // Queues an event; waits while the buffer is full and the client reads on.
  boost::asio::awaitable<void> send(std::string event);
  // Waits until every queued event is written (or the client is gone) and the
  // writer has ended; the answer itself is completed by whoever owns it.
  boost::asio::awaitable<void> close();

  // False once the client has been dropped.
  bool connected() const { return !dropped_; }

 private:
  boost::asio::awaitable<void> write_loop();
  void update_room();

  http::Response& response_;
  boost::asio::any_io_executor executor_;
  std::optional<std::chrono::nanoseconds> keepalive_;
  // The buffer is bounded in bytes and the writer takes all of it as one
  // batch, so it is a string with events around it rather than a channel of
  // events, which would bound the count and write them one by one.
  std::string pending_;
  bool closing_ = false;
  bool dropped_ = false;
  base::Event wake_writer_;  // set while there is something to write, or on closing
  base::Event room_;         // set while senders need not wait
  base::Event writer_done_;  // set while no writer runs
};

}  // namespace app
