#include "app/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "server_core/request.hpp"
#include "server_core/response.hpp"

namespace app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// RFC 9110 12.5.1: a media range with q=0 is "not acceptable".
bool refused_by_weight(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    std::string_view parameter = base::trim(parameters.substr(0, semicolon), base::kSpaceAndTab);
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || base::to_lower(parameter.substr(0, 2)) != "q=") continue;
    const std::string_view weight = parameter.substr(2);
    return weight.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool EventStream::wanted(const http::Request& request) {
  const auto accept = request.header("Accept");
  if (!accept) return false;
  std::string_view ranges = *accept;
  while (!ranges.empty()) {
    const std::size_t comma = ranges.find(',');
    const std::string_view range = ranges.substr(0, comma);
    ranges = comma == std::string_view::npos ? "" : ranges.substr(comma + 1);
    const std::size_t semicolon = range.find(';');
    const std::string_view type = base::trim(range.substr(0, semicolon), base::kSpaceAndTab);
    if (!base::iequals(type, "text/event-stream")) continue;
    return semicolon == std::string_view::npos || !refused_by_weight(range.substr(semicolon + 1));
  }
  return false;
}

std::string EventStream::data(std::string_view name, std::string_view text) {
  std::string out;
  if (!name.empty()) out.append("event: ").append(name).append("\n");
  out += "data: ";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::utf8::decode(text, i);
    if (!c.well_formed()) {
      out += kReplacement;
    } else if (text[i] == '\r' || text[i] == '\n') {
      // A line ends a field in SSE: what follows goes on in a field of its own.
      out += "\ndata: ";
    } else {
      out.append(text, i, c.size);
    }
    i += c.size;
  }
  out += "\n\n";
  return out;
}

EventStream::EventStream(http::Response& response, asio::any_io_executor executor,
                         std::optional<std::chrono::nanoseconds> keepalive)
    : response_(response), executor_(executor), keepalive_(keepalive) {
  room_.set();
  writer_done_.set();
}

EventStream::~EventStream() = default;

// Senders wait only while the buffer is full and the client reads on.
void EventStream::update_room() {
  if (dropped_ || closing_ || pending_.size() < kBufferLimit)
    room_.set();
  else
    room_.reset();
}

asio::awaitable<void> EventStream::open() {
  response_.set_status_code(200);
  response_.set_content_type("text/event-stream");
  response_.set_header("Cache-Control", "no-cache");
  // nginx passes the events on as they come instead of buffering the answer.
  response_.set_header("X-Accel-Buffering", "no");
  try {
    co_await response_.send_headers();
  } catch (const std::exception&) {
    // The client left before the start: the run goes on without it.
    dropped_ = true;
    pending_.clear();
    update_room();
    co_return;
  }
  writer_done_.reset();
  asio::co_spawn(executor_, write_loop(), asio::detached);
}

asio::awaitable<void> EventStream::send(std::string event) {
  while (!room_.is_set()) co_await room_.wait();
  if (dropped_ || closing_) co_return;
  pending_ += event;
  update_room();
  wake_writer_.set();
}

asio::awaitable<void> EventStream::close() {
  closing_ = true;
  wake_writer_.set();
  update_room();
  if (!writer_done_.is_set()) co_await writer_done_.wait();
}

// Writes what is queued, each batch flushed at once; a comment after a
// silence keeps proxies and clients from giving up on a quiet run.
asio::awaitable<void> EventStream::write_loop() {
  using namespace asio::experimental::awaitable_operators;
  try {
    for (;;) {
      if (!pending_.empty()) {
        std::string batch = std::move(pending_);
        pending_.clear();
        update_room();
        co_await response_.write(batch);
        co_await response_.flush();
        continue;
      }
      if (closing_) break;
      // Nothing to write: sleep until a sender or close() sets the event.
      wake_writer_.reset();
      if (!keepalive_) {
        co_await wake_writer_.wait();
        continue;
      }
      asio::steady_timer silence(executor_, *keepalive_);
      auto woke = co_await (wake_writer_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            silence.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 1 && pending_.empty() && !closing_) pending_ = ": keep-alive\n\n";
    }
  } catch (...) {
    // The client stopped reading for the write timeout, or left.
    dropped_ = true;
    pending_.clear();
    update_room();
  }
  writer_done_.set();
}

}  // namespace app
