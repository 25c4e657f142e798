// Raw bytes on one connection to the server core, behind a front handler that
// sets default headers as the framework's init handler does, and a handler
// that reads the body, the query and the cookies and writes an answer. The server must never crash,
// must close every connection once the client has half-closed it, and everything it writes must be
// well-formed HTTP answers carrying only the headers the handlers set.
//
// The query steers the echo handler, so that inputs reach the response paths:
//   flush=1     send the headers before the body (chunked framing)
//   big=N       write N KiB more (over the output buffer)
//   status=NNN  answer with that status
//   echo=TEXT   copy TEXT (decoded) into the X-Echo header
// With FUZZ_TRACE set, everything the server wrote is printed.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "server_core/context.hpp"
#include "server_core/handler.hpp"
#include "skiff/form_decoder.hpp"
#include "support/loopback.hpp"

namespace {

// The framework's own InitHandler lives in the framework library, which also
// holds the exception page renderer that clang 14 does not compile; this one
// does the same work.
class InitHandler final : public http::Handler {
 public:
  boost::asio::awaitable<void> call(http::Context& ctx) override {
    ctx.response.add_header("X-Powered-By", "Skiff");
    if (!ctx.response.headers().contains("Content-Type"))
      ctx.response.set_content_type("text/html");
    co_await call_next(ctx);
  }
};

class EchoHandler final : public http::Handler {
 public:
  // Per request handed to the chain, in order: whether it was a HEAD request.
  std::vector<bool> heads;

  boost::asio::awaitable<void> call(http::Context& ctx) override {
    heads.push_back(ctx.request.method() == "HEAD");
    const http::Request& request = ctx.request;
    if (request.path().empty()) fuzz::fail("empty request path");

    std::string body;
    if (request.has_body()) body = co_await ctx.request.read_body();
    const skiff::QueryParams query = skiff::parse_part(request.query().value_or(""));
    const http::Cookies cookies = request.cookies();
    const bool close = request.includes_word("Connection", "close");

    const auto value = [&query](std::string_view name) -> std::string {
      const auto& values = query.values(name);
      return values.empty() ? std::string() : values.back();
    };
    if (const std::string status = value("status"); status.size() == 3) {
      const int code = std::atoi(status.c_str());
      if (code >= 200 && code <= 599) ctx.response.set_status_code(code);
    }
    if (query.contains("echo")) {
      try {
        ctx.response.set_header("X-Echo", value("echo"));
      } catch (const errors::ArgumentError&) {
        // Refusing a header value that could not be sent is fine.
      }
    }
    ctx.response.set_header("X-Body-Length", std::to_string(body.size()));

    std::string text = request.method() + " " + request.path() + "\n";
    text += "query " + std::to_string(query.size()) + ", cookies " +
            std::to_string(cookies.size()) + ", body " + std::to_string(body.size()) +
            (close ? ", close\n" : "\n");
    if (query.contains("flush")) co_await ctx.response.flush();
    co_await ctx.response.write(text);
    const std::size_t big = std::min<std::size_t>(std::atoi(value("big").c_str()), 256);
    for (std::size_t i = 0; i < big; ++i) co_await ctx.response.write(std::string(1024, 'b'));
  }
};

struct Fixture {
  InitHandler init;
  EchoHandler echo;
  fuzz::LoopbackServer server{{&init, &echo}};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void check_answers(std::string_view stream, const std::vector<bool>& heads) {
  const auto answers = fuzz::read_answers(stream, heads);
  std::size_t finals = 0;
  for (const auto& answer : answers) {
    if (answer.status < 200) continue;
    ++finals;
    for (const auto& [name, value] : answer.headers) {
      static const std::vector<std::string_view> kExpected = {
          "X-Powered-By", "Content-Type", "Content-Length", "Transfer-Encoding",
          "Connection",   "X-Echo",       "X-Body-Length"};
      bool known = false;
      for (auto expected : kExpected) known = known || base::iequals(name, expected);
      if (!known) fuzz::fail("unexpected header '" + name + "' in: " + errors::inspect(stream));
    }
  }
  // One answer per request handed to the chain, and at most one refusal after them.
  if (finals > heads.size() + 1) {
    fuzz::fail("more answers than requests in: " + errors::inspect(stream));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  f.echo.heads.clear();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto answer = f.server.exchange(input);
  if (!answer) fuzz::fail("the server did not close the connection");
  if (std::getenv("FUZZ_TRACE")) std::fprintf(stderr, "%s\n", errors::inspect(*answer).c_str());
  check_answers(*answer, f.echo.heads);

  // The server still answers a plain request.
  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    f.echo.heads.clear();
    const auto probe = f.server.exchange("GET /alive HTTP/1.1\r\nHost: fuzz\r\n\r\n");
    if (!probe) fuzz::fail("the server stopped answering");
    const auto answers = fuzz::read_answers(*probe, f.echo.heads);
    if (answers.size() != 1 || answers[0].status != 200 ||
        !answers[0].body.starts_with("GET /alive\n")) {
      fuzz::fail("wrong answer to the probe: " + errors::inspect(*probe));
    }
  }
  return 0;
}
