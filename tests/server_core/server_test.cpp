/*
 * Exercises an HTTP server over real loopback sockets: a test sends raw request bytes and judges
 * the answer and, often, whether the peer closes the connection. Most tests give the server one
 * lambda as its whole handler chain and let a helper run it on a thread of its own, so the lambda
 * runs there while the test body blocks as the client. What both sides touch passes through the
 * answer itself, through promises, or is read after a sync. Tests of closing and of the end of the
 * chain own the io_context and follow a fixed order: bind, read the port, start, run the loop,
 * post the close, join.
 */
#include "server_core/server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "server_core/context.hpp"
#include "server_core/errors.hpp"
#include "server_core/handler.hpp"
#include "support/http_client.hpp"
#include "support/server_thread.hpp"

namespace {

using Body = std::function<boost::asio::awaitable<void>(http::Context&)>;
using std::chrono::milliseconds;
using test_support::Connection;
using test_support::parse_reply;

// Answers every request through one callable and never passes it on, so the chain ends here. The
// callable stays a member because a coroutine lambda keeps its captures in the closure, not in the
// coroutine frame: the handler must outlive each call that is still suspended.
class LambdaHandler : public http::Handler {
 public:
  explicit LambdaHandler(Body body) : body_(std::move(body)) {}
  boost::asio::awaitable<void> call(http::Context& ctx) override { co_await body_(ctx); }

 private:
  Body body_;
};

// A server whose whole chain is one lambda.
class Running {
 public:
  explicit Running(Body body, http::Settings settings = {}, http::Server::ErrorLogger logger = {})
      : handler_(std::move(body)), thread_({&handler_}, settings, std::move(logger)) {}
  int port() const { return thread_.port(); }
  void run_on_thread(const std::function<void()>& fn) { thread_.run_on_thread(fn); }
  void sync() { thread_.sync(); }

 private:
  // Declared before the thread, which is given its address: members are destroyed in reverse
  // order, so the thread object goes first and the handler is still there until then.
  LambdaHandler handler_;
  test_support::ServerThread thread_;
};

// Puts the parsed method, path and body into one string, so a single comparison shows how the
// server understood a request. A request without a body gives empty brackets, as in "GET /n0 []".
boost::asio::awaitable<void> echo(http::Context& ctx) {
  std::string body = co_await ctx.request.read_body();
  co_await ctx.response.write(ctx.request.method() + " " + ctx.request.path() + " [" + body + "]");
}

int status_of(const std::string& response) { return parse_reply(response).status; }

std::string body_of(const std::string& response) { return parse_reply(response).body; }

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Running server(echo);
  Connection c(server.port());
  for (int i = 0; i < 3; ++i) {
    c.send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = c.read_response();
    EXPECT_EQ(status_of(response), 200);
    // "GET /n0" has 7 characters, the space 1 and "[]" 2, hence 10. The loop index stays at one
    // digit, so the length is the same each time.
    EXPECT_NE(response.find("Content-Length: 10\r\n"), std::string::npos) << response;
    EXPECT_EQ(body_of(response), "GET /n" + std::to_string(i) + " []");
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Running server(echo);
  Connection c(server.port());
  // All three requests leave in one send. Only the Content-Length of 3 tells where "one" stops and
  // "POST /b" starts, so a body read too short or too long would spoil the request behind it.
  c.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nonePOST /b HTTP/1.1\r\nHost: "
      "x\r\nContent-Length: 3\r\n\r\ntwoGET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "POST /a [one]");
  EXPECT_EQ(body_of(c.read_response()), "POST /b [two]");
  EXPECT_EQ(body_of(c.read_response()), "GET /c []");
}

TEST(Server, UnreadBodyIsSkippedBeforeTheNextRequest) {
  Running server([](http::Context& ctx) -> boost::asio::awaitable<void> {
    // The body is never read here, so "hello" is still in the stream after the answer. Unless
    // those 5 bytes are dropped, the next request line would begin with "helloGET".
    co_await ctx.response.write("ignored body");
  });
  Connection c(server.port());
  c.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(status_of(c.read_response()), 200);
  EXPECT_EQ(status_of(c.read_response()), 200);
}

TEST(Server, ChunkedRequestBodyIsDecoded) {
  Running server(echo);
  Connection c(server.port());
  // Two chunks of 4 and 5 bytes and the closing zero chunk: the handler must see "Wiki" and
  // "pedia" joined, without the size lines.
  c.send(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "POST /c [Wikipedia]");
}

TEST(Server, RefusesRequestsBeyondItsLimits) {
  // One request the server must refuse, with the status it has to give.
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The oversized Content-Length case sends no body at all, so its 413 has to come from the head
  // alone. In the last case the chunk size is hexadecimal: 200000 stands for 0x200000, or 2097152
  // bytes, which is just what the string after it holds.
  std::vector<Case> cases = {
      {"request line over 8192", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"request line over the whole head limit",
       "GET /" + std::string(30000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"headers over 16384",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n", 431},
      {"many headers",
       [] {
         // No single line is long here, only their sum: a line with a three-digit index takes 32
         // bytes, and all 600 together take 19090, which is over 16384.
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 600; ++i)
           r += "X-H" + std::to_string(i) + ": 0123456789012345678901\r\n";
         return r + "\r\n";
       }(),
       431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"content-length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two content-lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\nHost: x\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'x') + "\r\n0\r\n\r\n",
       413},
  };
  // One server takes all the cases, so each refusal also has to leave it fit for the next. Every
  // case needs a new connection, because a refusal ends the one it came on.
  Running server(echo);
  for (const auto& c : cases) {
    Connection conn(server.port());
    conn.send(c.request);
    auto response = conn.read_response();
    EXPECT_EQ(status_of(response), c.status) << c.name << "\n" << response.substr(0, 200);
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
  }
}

TEST(Server, HandlerExceptionGives500AndTheServerGoesOn) {
  std::vector<std::string> logged;
  Running server([](http::Context& ctx) -> boost::asio::awaitable<void> {
    // Thrown before anything is written, so no status line has gone out and the answer can still
    // become a 500.
    if (ctx.request.path() == "/boom") throw std::runtime_error("boom");
    co_await ctx.response.write("fine");
  });
  {
    Connection c(server.port());
    c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = c.read_response();
    EXPECT_EQ(status_of(response), 500);
    EXPECT_EQ(body_of(response), "500 Internal Server Error\n");
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The first connection was closed along with the 500, so a second one has to show that the
  // server still accepts and answers.
  Connection c(server.port());
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "fine");
}

TEST(Server, HeadAnswersCarryHeadersButNoBody) {
  Running server([](http::Context& ctx) -> boost::asio::awaitable<void> {
    co_await ctx.response.write("twelve bytes");
  });
  Connection c(server.port());
  // The client has to know that no body follows: the answer announces 12 bytes, and a reader going
  // by that length would wait for them.
  c.expect_head_response(true);
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto response = c.read_response();
  EXPECT_EQ(status_of(response), 200);
  EXPECT_NE(response.find("Content-Length: 12\r\n"), std::string::npos) << response;
  EXPECT_EQ(body_of(response), "");
  // Nothing else arrives: the next request gets a clean answer.
  c.expect_head_response(false);
  // Had the server sent the body after all, its twelve bytes would now stand in front of this
  // answer's status line.
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "twelve bytes");
}

TEST(Server, LargeBodyGoesOutChunkedWithTheHeadersOfItsFirstFlush) {
  Running server([](http::Context& ctx) -> boost::asio::awaitable<void> {
    ctx.response.set_header("X-Before", "1");
    co_await ctx.response.write(std::string(6000, 'a'));
    co_await ctx.response.write(std::string(6000, 'b'));  // overflows: headers go out
    // The handler runs on the server's thread, so it reports what it saw through the end of the
    // body, where the test can compare it.
    bool refused = false;
    try {
      ctx.response.set_header("X-After", "1");
    } catch (const std::exception& e) {
      refused = std::string(e.what()) == "Headers already sent";
    }
    co_await ctx.response.write(refused ? "refused" : "accepted");
  });
  Connection c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = parse_reply(c.read_response());
  // The headers left before the handler had finished, when the total length was not yet known.
  // That rules out a Content-Length and leaves chunks to mark the end.
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked") << reply.head;
  EXPECT_EQ(reply.header("X-Before"), "1") << reply.head;
  EXPECT_FALSE(reply.has("Content-Length")) << reply.head;
  EXPECT_FALSE(reply.has("X-After")) << reply.head;
  EXPECT_EQ(reply.body, std::string(6000, 'a') + std::string(6000, 'b') + "refused");
}

TEST(Server, Http10GetsItsOwnVersionAndClose) {
  Running server([](http::Context& ctx) -> boost::asio::awaitable<void> {
    co_await ctx.response.write(std::string(10000, 'z'));
  });
  Connection c(server.port());
  c.send("GET / HTTP/1.0\r\n\r\n");
  // HTTP/1.0 has no chunked coding, so for a body this large the close of the connection marks the
  // end. Hence the client reads until then instead of looking for a length.
  auto response = c.read_all();
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(response.find("chunked"), std::string::npos);
  EXPECT_EQ(body_of(response), std::string(10000, 'z'));
}

TEST(Server, ConnectionCloseEndsTheConnection) {
  Running server(echo);
  Connection c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto response = c.read_response();
  EXPECT_NE(response.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(Server, SlowHeadsAndIdleConnectionsAreClosedByTheirTimeouts) {
  // One way to leave the server waiting, with the two timeouts in force meanwhile.
  struct Case {
    std::string name;
    milliseconds header_timeout;
    milliseconds idle_timeout;
    bool request_first;  // one whole request answered before
    std::string then;    // sent next and never completed
  };
  const std::vector<Case> cases = {
      {"slow first head", milliseconds(300), milliseconds(300), false, "GET / HT"},
      {"idle after a request", milliseconds(300), milliseconds(300), true, ""},
      // The idle wait ends with a head's first byte; the head timeout runs from there.
      {"head begun after idling", milliseconds(300), milliseconds(30000), true, "GET / HT"},
  };
  for (const auto& c : cases) {
    http::Settings settings;
    settings.header_timeout = c.header_timeout;
    settings.idle_timeout = c.idle_timeout;
    Running server(echo, settings);
    Connection conn(server.port());
    if (c.request_first) {
      conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(status_of(conn.read_response()), 200) << c.name;
    }
    conn.send(c.then);
    // The wait of 10 seconds lies between the timeouts of the third case: its idle timeout of 30
    // seconds cannot explain a close seen here, so only the 300 ms head timeout can.
    EXPECT_TRUE(conn.closed_by_peer(milliseconds(10000))) << c.name;
  }
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  Running server(echo);
  Connection c(server.port());
  c.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // RFC 9110 10.1.1: the client holds the body back until the interim answer.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string received;
  // The interim answer may arrive in pieces, so reading goes on until its full length is there or
  // a read fails. The comparison afterwards also catches surplus bytes, such as a final answer
  // sent too early.
  while (received.size() < interim.size() && c.read_some(received)) {
  }
  EXPECT_EQ(received, interim);
  c.send("hello");
  EXPECT_EQ(body_of(c.read_response()), "POST /e [hello]");
  // HTTP/1.0 knows no interim answers.
  Connection old(server.port());
  // The body goes along at once, since this client must not wait for an interim answer. Searching
  // from the back with position 0 matches only at the start, so the final status line has to be
  // the very first thing received.
  old.send("POST /o HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  auto response = old.read_all();
  EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(body_of(response), "POST /o [hi]");
}

TEST(Server, BodyReadFailsWhenTheContinueCannotBeSent) {
  std::promise<void> started;
  std::promise<std::string> outcome;
  // Points to a timer inside the handler's coroutine, so it may be used only while the handler
  // waits on it. It is set before the promise is fulfilled, so whoever has waited for that promise
  // finds it filled.
  boost::asio::steady_timer* gate = nullptr;
  Running server([&](http::Context& ctx) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    gate = &timer;
    started.set_value();
    // Cancelling the timer is what opens the gate. The tuple form returns the cancellation as a
    // value; without it the wait would throw, and the handler would never reach the read. The hour
    // is just longer than any run of the test.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    try {
      // Reading the body is the step that makes the server answer the expectation, and by now the
      // client is gone. Either outcome fulfils the promise, so the test can tell them apart by the
      // text.
      outcome.set_value("read [" + co_await ctx.request.read_body() + "]");
    } catch (const http::ClientDisconnected& e) {
      outcome.set_value(std::string("ClientDisconnected: ") + e.what());
    }
  });
  {
    Connection c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The handler must be running before the reset: a reset that came earlier could take the
    // request with it. Lingering with a time of zero then makes the close at the end of this block
    // send a reset instead of an orderly end.
    started.get_future().wait();
    // The client resets the connection before the server answers the expectation.
    linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // An asio timer must not be used from two threads at once, so the cancel runs where the handler
  // waits on it.
  server.run_on_thread([&] { gate->cancel(); });
  const std::string got = outcome.get_future().get();
  EXPECT_EQ(got.rfind("ClientDisconnected: ", 0), 0u) << got;
}

TEST(Server, UnreadBodyThatCannotBeSkippedEndsTheConnectionQuietly) {
  struct Case {
    std::string name;
    std::string request;  // the head and a part of the body the handler leaves unread
  };
  // In each case the fault lies in the body and not in the head: 3 of 10 announced bytes, a chunk
  // size that is not hexadecimal, or a chunk announced as 0x200000 bytes. The handler can
  // therefore answer first, and the trouble shows only when the rest is to be skipped.
  const std::vector<Case> cases = {
      {"client leaves inside the body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n"},
  };
  // Filled by the server's logger through a reference, so it is declared before the server and
  // outlives it.
  std::vector<std::string> logged;
  Running server(
      [](http::Context& ctx) -> boost::asio::awaitable<void> {
        co_await ctx.response.write("not read");
      },
      {}, [&](std::string_view what, std::exception_ptr) { logged.emplace_back(what); });
  for (const auto& c : cases) {
    Connection conn(server.port());
    conn.send(c.request);
    // The answer is read before the sending side is shut down. Only that side is shut, so the
    // client can still see the server close the connection.
    EXPECT_EQ(body_of(conn.read_response()), "not read") << c.name;
    ::shutdown(conn.fd(), SHUT_WR);
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
    // The connection's task has ended: anything it reported is in by now.
    server.sync();
    EXPECT_EQ(logged, std::vector<std::string>{}) << c.name;
    logged.clear();
  }
}

TEST(Server, LongHandlerIsNotCutOffByTimeouts) {
  http::Settings settings;
  settings.header_timeout = std::chrono::milliseconds(100);
  settings.idle_timeout = std::chrono::milliseconds(100);
  Running server(
      [](http::Context& ctx) -> boost::asio::awaitable<void> {
        // The handler takes 400 ms, four times each of the two timeouts, so either of them would
        // cut it off if it ran while a request is being handled.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(400));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_await ctx.response.write("done");
      },
      settings);
  Connection c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), "done");
}

TEST(Server, EndOfChainAnswersThePlain404) {
  boost::asio::io_context io;
  // Hands each request on although no handler comes after it, so the answer has to come from the
  // end of the chain.
  class Pass : public http::Handler {
    boost::asio::awaitable<void> call(http::Context& ctx) override { co_await call_next(ctx); }
  } pass;
  http::Server server(io, {&pass});
  server.bind_tcp("127.0.0.1", 0);
  // Port 0 lets the system pick a free port, so the real one is known only after the bind. It is
  // the part of the address text behind the last colon.
  auto text = server.addresses().front().text;
  // Starting comes before the loop runs: an io_context without any work returns from run at once.
  server.start();
  std::thread t([&] { io.run(); });
  {
    Connection c(std::stoi(text.substr(text.rfind(':') + 1)));
    c.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = c.read_response();
    EXPECT_EQ(status_of(response), 404);
    EXPECT_NE(response.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(body_of(response), "404 Not Found\n");
  }
  // Posted, so that the close runs on the loop's thread and not beside the server's own tasks.
  boost::asio::post(io, [&] { server.close(); });
  t.join();  // listen ends once the server is closed and its tasks ended
}

// Closing drops idle kept-alive connections at once, but not those that have
// carried no request yet, in the backlog or accepted: their client may have
// sent it already, and a reset would lose it. One that sends nothing goes
// after the grace.
TEST(Server, ConnectionsMadeBeforeTheCloseBringTheirFirstRequest) {
  boost::asio::io_context io;
  LambdaHandler h(echo);
  http::Settings settings;
  // Long enough for the late requests below to arrive in time, and short enough for the silent
  // connection to go well within its wait of 10 seconds.
  settings.first_request_grace = milliseconds(2000);
  http::Server server(io, {&h}, settings);
  server.bind_tcp("127.0.0.1", 0);
  auto text = server.addresses().front().text;
  const int port = std::stoi(text.substr(text.rfind(':') + 1));
  server.start();
  std::thread t([&] { io.run(); });
  Connection fresh(port);
  Connection silent(port);
  Connection kept(port);
  // Accepted after the two others: once its answer is here, their tasks wait.
  kept.send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(kept.read_response()), "GET /kept []");
  std::unique_ptr<Connection> backlogged;
  std::promise<void> closed;
  boost::asio::post(io, [&] {
    // Connected while the loop is busy here: still in the listener's backlog.
    backlogged = std::make_unique<Connection>(port);
    server.close();
    closed.set_value();
  });
  // Besides waiting for the close, this makes the pointer safe to read here: it was assigned on
  // the loop's thread before the promise was fulfilled.
  closed.get_future().wait();
  EXPECT_TRUE(kept.closed_by_peer());
  // One connection was still in the backlog at the close and the other already accepted. Both send
  // only now, and both must get a whole answer that also announces the end of the connection.
  for (auto* c : {backlogged.get(), &fresh}) {
    c->send("POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    auto response = c->read_response();
    EXPECT_EQ(body_of(response), "POST /late [hi]");
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_TRUE(c->closed_by_peer());
  }
  EXPECT_TRUE(silent.closed_by_peer(milliseconds(10000)));
  t.join();  // run ends once the last connection has gone
}

// Takes one server through its states in order, unbound, bound, running and closed, and checks the
// text of each refused call on the way. The loop never runs, as these errors come straight from
// the calls.
TEST(Server, RefusalsAndBindErrorsHaveTheirTexts) {
  boost::asio::io_context io;
  EXPECT_THROW(
      {
        try {
          http::Server empty(io, {});
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "You must specify at least one HTTP Handler.");
          // Passed on so that the outer check sees it too: the inner catch compares the text, the
          // outer one fails if nothing was thrown.
          throw;
        }
      },
      std::exception);
  LambdaHandler h(echo);
  http::Server server(io, {&h});
  try {
    server.start();
    // Reached only when the call did not throw. It ends the test by returning, not by an
    // exception, so the catch below does not take it for the expected error.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Can't start server with no sockets to listen to, use HTTP::Server#bind first");
  }
  server.bind_tcp("127.0.0.1", 0);
  auto text = server.addresses().front().text;
  int port = std::stoi(text.substr(text.rfind(':') + 1));
  http::Server other(io, {&h});
  try {
    // The first server holds this port from its bind on, even though it has not been started.
    other.bind_tcp("127.0.0.1", port);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not bind to '127.0.0.1:" + std::to_string(port) + "': Address already in use");
  }
  server.start();
  try {
    server.start();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Can't start running server");
  }
  try {
    server.bind_tcp("127.0.0.1", 0);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Can't add socket to running server");
  }
  server.close();
  try {
    server.start();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Can't re-start closed server");
  }
  try {
    server.bind_tcp("127.0.0.1", 0);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Can't add socket to closed server");
  }
}

}  // namespace
