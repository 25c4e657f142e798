/*
 * Checks the text format of server-sent events, the choice made from the Accept header, and live
 * streams over a socket. Two table tests call static functions of EventStream. The other two run a
 * coroutine handler on a server thread: it opens the stream, pauses, sends while the client is
 * connected, closes, and publishes the outcome in atomics that the test thread reads.
 */
#include "app/event_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "server_core/context.hpp"
#include "server_core/handler.hpp"
#include "support/http_client.hpp"
#include "support/server_thread.hpp"

namespace {

using namespace std::chrono_literals;
using app::EventStream;

TEST(EventStream, EventTexts) {
  struct Case {
    std::string_view name, text, expected;
  };
  // An empty name leaves out the event line. Each byte of the encoded surrogate is replaced
  // separately, so three bytes become three U+FFFD. The literals around \xff and \xbd are split
  // because a hex escape would otherwise swallow the following "b" as another digit.
  const Case cases[] = {
      {"", "plain", "data: plain\n\n"},
      {"", "", "data: \n\n"},
      {"stderr", "oops", "event: stderr\ndata: oops\n\n"},
      {"", "10%\r20%", "data: 10%\ndata: 20%\n\n"},  // a bare CR ends a field
      {"",
       "a\xff"
       "b\xc3\xa9",
       "data: a\xef\xbf\xbd"
       "b\xc3\xa9\n\n"},                                                       // not UTF-8: U+FFFD
      {"", "\xed\xa0\x80", "data: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n\n"},  // a surrogate
      {"exit", R"({"status":0})", "event: exit\ndata: {\"status\":0}\n\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EventStream::data(c.name, c.text), c.expected) << "text=" << c.text;
}

TEST(EventStream, WantedWhenAcceptListsEventStreams) {
  struct Case {
    const char* accept;  // nullptr: no header
    bool wanted;
  };
  // The media type is matched as a whole name without regard to case, and a wildcard does not
  // count as asking for a stream. A weight of zero means "not acceptable" however many decimals it
  // is written with.
  const Case cases[] = {
      {nullptr, false},
      {"*/*", false},
      {"text/html", false},
      {"text/event-stream", true},
      {"TEXT/Event-Stream", true},
      {"text/html, text/event-stream;q=0.9", true},
      {" text/event-stream ; charset=utf-8", true},
      {"text/event-stream;q=0", false},
      {"text/event-stream; q=0.000", false},
      {"text/event-streams", false},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    if (c.accept) headers.add("Accept", c.accept);
    const http::Request request("POST", "/x", 11, std::move(headers));
    EXPECT_EQ(EventStream::wanted(request), c.wanted) << "Accept: " << (c.accept ? c.accept : "-");
  }
}

// Streams events from a coroutine handler, as the strategy endpoint does.
class Streaming : public http::Handler {
 public:
  explicit Streaming(std::chrono::milliseconds keepalive, int events, std::size_t size,
                     std::chrono::milliseconds pause = 0ms)
      : keepalive_(keepalive), events_(events), size_(size), pause_(pause) {}

  boost::asio::awaitable<void> call(http::Context& ctx) override {
    auto executor = co_await boost::asio::this_coro::executor;
    EventStream stream(ctx.response, executor, keepalive_);
    co_await stream.open();
    boost::asio::steady_timer timer(executor, pause_);
    // The pause comes after open, so the silence falls on a stream that is already running and
    // keep-alives can show up in it.
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (int i = 0; i < events_ && stream.connected(); ++i) {
      std::string event = EventStream::data("", std::string(size_, 'e'));
      co_await stream.send(std::move(event));
      // Counted after send has returned, so an event whose send is still held back is not
      // included.
      ++sent;
    }
    co_await stream.close();
    // Stored before done: the test waits for done and then reads this value.
    dropped = !stream.connected();
    done = true;
  }

  std::atomic<int> sent{0};
  std::atomic<bool> dropped{false};
  std::atomic<bool> done{false};

 private:
  std::chrono::milliseconds keepalive_;
  int events_;
  std::size_t size_;
  std::chrono::milliseconds pause_;
};

TEST(EventStream, SilenceGetsKeepAliveCommentsThenTheAnswerEnds) {
  // A keep-alive every 50 ms leaves room for several comments in the 300 ms pause before the one
  // event, "eee". The handler is declared before the server that points to it, so it is destroyed
  // after the server.
  Streaming handler(50ms, 1, 3, 300ms);
  test_support::ServerThread server({&handler});
  test_support::Connection client(server.port());
  client.send("POST /x HTTP/1.1\r\nHost: x\r\n\r\n");
  const test_support::Reply reply = test_support::parse_reply(client.read_response());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_NE(reply.body.find(": keep-alive\n\n"), std::string::npos) << reply.body;
  EXPECT_TRUE(reply.body.ends_with("data: eee\n\n")) << reply.body;
}

// A client that stops reading holds its sender back, then is dropped after the
// write timeout; sending then costs nothing and the handler ends normally.
TEST(EventStream, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  constexpr int kEvents = 100'000;  // 100 MB: far more than the socket buffers hold
  // A keep-alive interval of one hour keeps comments out of this test, so the events alone fill
  // the buffers.
  Streaming handler(1h, kEvents, 1024);
  http::Settings settings;
  settings.write_timeout = 300ms;
  test_support::ServerThread server({&handler}, settings);
  test_support::Connection client(server.port());
  // A small receive buffer on a client that never reads fills quickly, which brings the sender to
  // a halt sooner.
  const int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.send("POST /x HTTP/1.1\r\nHost: x\r\n\r\n");
  // The deadline turns a handler that hangs into a failed assertion.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!handler.done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handler.done) << "the handler never ended";
  EXPECT_TRUE(handler.dropped);
  EXPECT_LT(handler.sent, kEvents) << "the sender was never held back";
}

}  // namespace
