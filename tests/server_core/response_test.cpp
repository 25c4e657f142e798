/*
 * Checks what http::Response puts on the wire by running its coroutines against an in-memory sink
 * and searching the captured text. The body is held back until close or an explicit header send,
 * so headers, status and cookies can change up to that point and are refused afterwards. The tests
 * also pin which header text is accepted, and that a failed close leaves the response able to give
 * an error answer. The last test covers the header collection by itself.
 */
#include "server_core/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "server_core/headers.hpp"
#include "support/in_memory.hpp"

namespace {

using test_support::run;
using test_support::StringSink;

TEST(Response, CloseSetsTheExactContentLength) {
  StringSink sink;
  http::Response r(&sink, 11, false);
  run([&]() -> boost::asio::awaitable<void> {
    // A length set by hand must not survive: close counts the buffered body, so 999 gives way to
    // 5, the size of "short".
    r.set_header("Content-Length", "999");
    co_await r.write("short");
    co_await r.close();
  });
  EXPECT_NE(sink.sent.find("Content-Length: 5\r\n"), std::string::npos) << sink.sent;
  EXPECT_EQ(sink.sent.find("999"), std::string::npos);
  EXPECT_EQ(sink.sent.substr(sink.sent.size() - 5), "short");
}

TEST(Response, EmptyBodyGetsContentLengthZero) {
  StringSink sink;
  http::Response r(&sink, 11, false);
  run([&]() -> boost::asio::awaitable<void> { co_await r.close(); });
  EXPECT_NE(sink.sent.find("Content-Length: 0\r\n"), std::string::npos);
}

// FAIL() returns from the test instead of throwing, so the catch blocks only see what the response
// raised.
TEST(Response, ChangesAfterHeadersOrCloseAreRefused) {
  StringSink sink;
  http::Response r(&sink, 11, false);
  run([&]() -> boost::asio::awaitable<void> {
    co_await r.send_headers();
    co_return;
  });
  try {
    r.set_status_code(404);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Headers already sent");
  }
  // From here the headers are sent and the stream is closed as well, so the second message shows
  // that the closed check wins over the headers check.
  run([&]() -> boost::asio::awaitable<void> { co_await r.close(); });
  try {
    r.set_content_type("text/plain");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Closed stream");
  }
}

TEST(Response, PlainStatusAnswerResetsWhatWasThere) {
  StringSink sink;
  http::Response r(&sink, 11, false);
  run([&]() -> boost::asio::awaitable<void> {
    r.set_header("X-Gone", "1");
    // This body is still buffered, so respond_with_status can drop it along with X-Gone and start
    // over with its own status, type and text.
    co_await r.write("gone");
    co_await r.respond_with_status(404);
  });
  EXPECT_EQ(sink.sent.find("X-Gone"), std::string::npos);
  EXPECT_NE(sink.sent.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  EXPECT_NE(sink.sent.find("Content-Type: text/plain\r\n"), std::string::npos);
  // The head ends at the first blank line. Skipping its 4 characters leaves the whole body, which
  // proves "gone" was not sent before the plain text.
  EXPECT_EQ(sink.sent.substr(sink.sent.find("\r\n\r\n") + 4), "404 Not Found\n");
  EXPECT_TRUE(r.closed());
}

TEST(Response, HeadTextThatCouldEndItsLineIsRefused) {
  // Found by fuzz_request: a query value copied into a header wrote headers of
  // the client's choosing ("a\r\nX-Injected: b").
  struct Case {
    std::string name;
    std::string value;
    bool accepted;
  };
  // Line breaks, NUL and DEL are refused in a value, and a name may not be empty or hold a space
  // or a colon with more text. Tabs, quotes, UTF-8 bytes and an empty value pass. The NUL case
  // needs its explicit length of 3, or the string would stop after "a".
  const std::vector<Case> cases = {
      {"X-Echo", "a\r\nX-Injected: b", false},
      {"X-Echo", "a\nb", false},
      {"X-Echo", std::string("a\0b", 3), false},
      {"X-Echo", "a\x7f", false},
      {"X-Echo: b\r\nX-Injected", "c", false},
      {"X Echo", "c", false},
      {"", "c", false},
      {"X-Echo", "tab\tand caf\xc3\xa9, \"quoted\"", true},
      {"X-Echo", "", true},
  };
  for (const auto& c : cases) {
    for (bool add : {true, false}) {
      // A fresh response for each pass keeps an accepted add from being mistaken for the result of
      // the following set.
      StringSink sink;
      http::Response r(&sink, 11, false);
      bool refused = false;
      try {
        add ? r.add_header(c.name, c.value) : r.set_header(c.name, c.value);
      } catch (const errors::ArgumentError&) {
        refused = true;
      }
      EXPECT_EQ(refused, !c.accepted)
          << (add ? "add " : "set ") << errors::inspect(c.name) << ": " << errors::inspect(c.value);
      // A refused header must leave nothing behind, so the lookup has to agree with the outcome of
      // the call.
      EXPECT_EQ(r.header(c.name).has_value(), c.accepted) << errors::inspect(c.name);
    }
  }

  StringSink sink;
  http::Response r(&sink, 11, false);
  EXPECT_THROW(r.set_status_message("OK\r\nX-Injected: b"), errors::ArgumentError);
  http::Cookie cookie;
  cookie.name = "session";
  cookie.value = "x\r\nX-Injected: b";
  // Setting the cookie does not throw. Its text is only checked when close turns it into a header,
  // so that is where the error appears.
  r.cookies().set(cookie);
  // Nothing goes out, and the response can still answer with an error.
  EXPECT_THROW(run([&]() -> boost::asio::awaitable<void> { co_await r.close(); }),
               errors::ArgumentError);
  EXPECT_EQ(sink.sent, "");
  EXPECT_FALSE(r.closed());
  // The error answer also discards the bad cookie. If it stayed, this second attempt would fail
  // just as close did.
  run([&]() -> boost::asio::awaitable<void> { co_await r.respond_with_status(500); });
  EXPECT_NE(sink.sent.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos);
  EXPECT_EQ(sink.sent.find("Injected"), std::string::npos) << sink.sent;
}

TEST(Headers, LookupIgnoresCaseAndJoinsRepeatedValues) {
  http::Headers h;
  h.add("Accept", "a");
  h.add("ACCEPT", "b");
  h.add("Connection", "keep-alive, Upgrade");
  EXPECT_EQ(h.get("accept"), "a,b");
  EXPECT_FALSE(h.get("missing"));
  EXPECT_TRUE(h.includes_word("connection", "upgrade"));
  EXPECT_FALSE(h.includes_word("connection", "close"));
  h.set("accept", "c");
  EXPECT_EQ(h.get("Accept"), "c");
  // Names are counted, not values: Accept was added twice in different case but counts once, and
  // Connection makes two.
  EXPECT_EQ(h.size(), 2u);
}

}  // namespace
