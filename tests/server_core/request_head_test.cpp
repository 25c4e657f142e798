/*
 * Feeds raw request bytes to a function that decides whether a request head is incomplete,
 * acceptable or to be refused. A refusal carries an HTTP status, and an accepted head carries a
 * parser that is ready for the body. The first test judges whole inputs, the second checks where
 * the head ends when more data follows, and the third adds one byte at a time and passes the
 * search position from call to call.
 */
#include "server_core/detail/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::detail::HeadVerdict;
using http::detail::judge_request_head;

// Both beginnings stop before the blank line that ends a head, so a case can append more fields
// and must add the final CR LF itself.
const std::string kPost = "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
const std::string kGet = "GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";

// The number goes between "X-H" and the given text, so that text must bring the colon, the value
// and the CR LF. With ": 0123456789\r\n" the first field is "X-H0: 0123456789".
std::string many_fields(int count, const std::string& field) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-H" + std::to_string(i) + field;
  return fields;
}

// Turns the kind into a word so that a failed comparison is readable.
std::string kind_text(HeadVerdict::Kind kind) {
  switch (kind) {
    case HeadVerdict::kMore:
      return "more";
    case HeadVerdict::kGo:
      return "go";
    case HeadVerdict::kRefuse:
      return "refuse";
  }
  // Reached only by a value outside the three named ones.
  return "?";
}

TEST(RequestHead, JudgesEveryRuleOfTheHead) {
  struct Case {
    std::string name;
    std::string received;
    HeadVerdict::Kind kind;
    // Stays 0 for heads that go on or are unfinished, and the test checks that too.
    int status = 0;
  };
  // Makes a request line longer than 8192 bytes but well below the limit for the whole head.
  // Unended, "GET /" plus this text is 9005 bytes and still waits for more; with the rest of the
  // head present it is refused with 414.
  const std::string big = std::string(9000, 'a');
  // Sizes are chosen to hit one limit at a time. The 600 fields are each small but add up to 19090
  // bytes, over the 16384 allowed for fields, so the answer is 431. A body that is too large is
  // refused with 413 from its announced length, before its bytes arrive. Inputs with a NUL are
  // built with an explicit length, because a string made from a plain literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      // Heads that go on
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::kGo},
      {"body by length", kPost + "Content-Length: 2\r\n\r\n{}", HeadVerdict::kGo},
      {"chunked body", kPost + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       HeadVerdict::kGo},
      {"HTTP/1.0 without fields", "GET / HTTP/1.0\r\n\r\n", HeadVerdict::kGo},
      // Heads that have not ended
      {"nothing yet", "", HeadVerdict::kMore},
      {"request line only", "GET / HTTP/1.1\r\n", HeadVerdict::kMore},
      {"a field short of the end", "GET / HTTP/1.1\r\nHost: x\r\n", HeadVerdict::kMore},
      {"fields ending in CR LF LF", "GET / HTTP/1.1\r\nHost: x\r\n\n", HeadVerdict::kMore},
      {"long request line still in the limits", "GET /" + big, HeadVerdict::kMore},
      // Request line and field section sizes
      {"request line over 8192", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n",
       HeadVerdict::kRefuse, 414},
      {"request line over the whole head limit",
       "GET /" + std::string(30000, 'a') + " HTTP/1.1\r\n\r\n", HeadVerdict::kRefuse, 414},
      {"unended request line over the whole head limit", "GET /" + std::string(30000, 'a'),
       HeadVerdict::kRefuse, 414},
      {"strategy name over 8192",
       "POST /" + big + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", HeadVerdict::kRefuse,
       414},
      {"one field over 16384", kGet + "X-Big: " + std::string(17000, 'b') + "\r\n\r\n",
       HeadVerdict::kRefuse, 431},
      {"600 fields",
       "GET / HTTP/1.1\r\n" + many_fields(600, ": 0123456789012345678901\r\n") + "\r\n",
       HeadVerdict::kRefuse, 431},
      {"1000 fields of 20 bytes", kGet + many_fields(1000, ": 0123456789\r\n") + "\r\n",
       HeadVerdict::kRefuse, 431},
      {"unended fields over the whole head limit", kGet + many_fields(2000, ": 0123456789\r\n"),
       HeadVerdict::kRefuse, 431},
      // Framing: RFC 9112 6.1 and 6.3
      {"body over the limit", kPost + "Content-Length: 2000000\r\n\r\n", HeadVerdict::kRefuse, 413},
      {"2 MiB announced", kPost + "Content-Length: 2097152\r\n\r\n[[[[", HeadVerdict::kRefuse, 413},
      {"Content-Length and Transfer-Encoding",
       kPost + "Content-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::kRefuse,
       400},
      {"Transfer-Encoding and Content-Length",
       kPost + "Transfer-Encoding: chunked\r\nContent-Length: 60\r\n\r\n", HeadVerdict::kRefuse,
       400},
      {"two different Content-Lengths", kPost + "Content-Length: 2\r\nContent-Length: 60\r\n\r\n{}",
       HeadVerdict::kRefuse, 400},
      {"two equal Content-Lengths", kPost + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       HeadVerdict::kRefuse, 400},
      {"Content-Length list", kPost + "Content-Length: 2, 60\r\n\r\n{}", HeadVerdict::kRefuse, 400},
      {"negative Content-Length", kPost + "Content-Length: -1\r\n\r\n{}", HeadVerdict::kRefuse,
       400},
      {"Content-Length with sign", kPost + "Content-Length: +2\r\n\r\n{}", HeadVerdict::kRefuse,
       400},
      {"Content-Length over 64 bits", kPost + "Content-Length: 18446744073709551617\r\n\r\n{}",
       HeadVerdict::kRefuse, 400},
      {"Transfer-Encoding not ending in chunked",
       kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"Transfer-Encoding gzip", kPost + "Transfer-Encoding: gzip\r\n\r\n", HeadVerdict::kRefuse,
       400},
      {"Transfer-Encoding identity", kPost + "Transfer-Encoding: identity\r\n\r\n",
       HeadVerdict::kRefuse, 400},
      {"two Transfer-Encoding fields",
       kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kRefuse, 400},
      {"space before the colon of Transfer-Encoding", kPost + "Transfer-Encoding : chunked\r\n\r\n",
       HeadVerdict::kRefuse, 400},
      // Folded lines (RFC 9112 5.2) and malformed heads
      {"folded Transfer-Encoding", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n",
       HeadVerdict::kRefuse, 400},
      {"folded with a space", kGet + "X-A: a\r\n Injected: yes\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"folded with a tab", kGet + "X-A: a\r\n\tInjected: yes\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"malformed request line", "GET\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"line feeds alone", "GET / HTTP/1.1\nHost: x\n\n", HeadVerdict::kRefuse, 400},
      {"empty line first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"field without a colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", HeadVerdict::kRefuse,
       400},
      {"CR inside a value", kGet + "X-A: a\rInjected: yes\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"LF inside a value", kGet + "X-A: a\nInjected: yes\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"NUL in a value", kGet + std::string("X-A: a\0Injected: yes\r\n\r\n", 25),
       HeadVerdict::kRefuse, 400},
      {"NUL in a name", kGet + std::string("X-\0A: a\r\n\r\n", 11), HeadVerdict::kRefuse, 400},
      {"space before the colon", kGet + "Injected : yes\r\n\r\n", HeadVerdict::kRefuse, 400},
      {"CR in the target", "GET /file.txt\rInjected: yes HTTP/1.1\r\nHost: x\r\n\r\n",
       HeadVerdict::kRefuse, 400},
      {"NUL in the target", std::string("GET /\0file.txt HTTP/1.1\r\nHost: x\r\n\r\n", 37),
       HeadVerdict::kRefuse, 400},
  };
  // The limits come from the default settings, so changing those defaults can change the expected
  // answers.
  const http::Settings settings;
  for (const auto& c : cases) {
    const HeadVerdict verdict = judge_request_head(c.received, settings);
    EXPECT_EQ(kind_text(verdict.kind), kind_text(c.kind)) << c.name;
    EXPECT_EQ(verdict.status, c.status) << c.name;
    // A parser is handed over exactly when the head is accepted; in the other two outcomes the
    // pointer is null.
    EXPECT_EQ(verdict.parser != nullptr, c.kind == HeadVerdict::kGo) << c.name;
  }
}

TEST(RequestHead, TakesTheFirstHeadOnlyAndLeavesItsParserReadyForTheBody) {
  const std::string first = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  // Three body bytes and a second request follow the head directly, as when a client sends
  // requests without waiting for answers.
  const std::string received = first + "oneGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  HeadVerdict verdict = judge_request_head(received, http::Settings{});
  ASSERT_EQ(verdict.kind, HeadVerdict::kGo);
  // The size covers the head and its blank line, 48 bytes here, so the caller knows that the body
  // starts at that offset.
  EXPECT_EQ(verdict.size, first.size());
  EXPECT_EQ(verdict.parser->get().target(), "/a");
  EXPECT_EQ(verdict.parser->content_length().value_or(0), 3u);
  // The head has been read but the three announced body bytes have not, so the parser must still
  // be waiting for them.
  EXPECT_FALSE(verdict.parser->is_done());
}

// A refusal has to wait as well: the folded line could be recognised at its leading space, but the
// verdict comes only with the last byte of the head. The long request line has no end, so it is
// refused by size: 24580 bytes still ask for more, and the next byte brings the 414.
TEST(RequestHead, HeadsArrivingByteByByteAreJudgedOnceWhole) {
  struct Case {
    std::string name;
    std::string received;
    HeadVerdict::Kind kind;  // once every byte has arrived
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadVerdict::kGo},
      {"folded line", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", HeadVerdict::kRefuse, 400},
      // The parser waits past CR LF LF for CR LF CR LF, and then refuses the lone LF.
      {"fields ending in CR LF LF, then more", "GET / HTTP/1.1\r\nHost: x\r\n\nX: y\r\n\r\n",
       HeadVerdict::kRefuse, 400},
      {"request line over the head limit", "GET /" + std::string(24576, 'a'), HeadVerdict::kRefuse,
       414},
  };
  const http::Settings settings;
  for (const auto& c : cases) {
    // Carries how far the last call has searched into the next one. It starts at 0 for each case
    // because it refers to that case's bytes.
    std::size_t searched = 0;
    HeadVerdict verdict;
    std::size_t n = 1;
    // Ends at the first answer other than "more", which leaves n as the number of bytes needed. If
    // no answer comes, n ends one past the size and the check below fails.
    for (; n <= c.received.size(); ++n) {
      verdict = judge_request_head(std::string_view(c.received).substr(0, n), settings, searched);
      if (verdict.kind != HeadVerdict::kMore) break;
      // Updated only while more bytes are needed, since the position is of use only to a further
      // call on the same, longer input.
      searched = verdict.searched;
    }
    EXPECT_EQ(n, c.received.size()) << c.name << ": judged after " << n << " bytes";
    EXPECT_EQ(kind_text(verdict.kind), kind_text(c.kind)) << c.name;
    EXPECT_EQ(verdict.status, c.status) << c.name;
  }
}

}  // namespace
