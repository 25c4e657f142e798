/*
 * Tests how routes are registered, looked up through a cache and dispatched, and how request
 * parameters are read from the result. The lookup tests use a RouteHandler of their own. Tests
 * that need a request context use the process-wide RouteHandler::INSTANCE, where routes stay from
 * one test to the next and duplicates are refused, so each registers a path no other test uses.
 * Exchange supplies the request, the response and a sink in memory, and run drives the coroutine
 * under test.
 */
#include "skiff/route_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "skiff/config.hpp"
#include "skiff/ext/context.hpp"
#include "skiff/helpers/exceptions.hpp"
#include "skiff/param_parser.hpp"
#include "support/in_memory.hpp"

namespace {

using test_support::Exchange;
using test_support::run;

// Takes the body by value so that it lives in the coroutine frame. An awaitable starts only when
// awaited, and by then a reference to a caller's temporary would dangle.
boost::asio::awaitable<std::string> text(std::string body) { co_return body; }

TEST(RouteHandler, RadixPathLowersTheMethod) {
  // The lowered method becomes the first path segment, which keeps equal paths of different
  // methods apart.
  EXPECT_EQ(skiff::RouteHandler::radix_path("POST", "/:strategy"), "/post/:strategy");
  EXPECT_EQ(skiff::RouteHandler::radix_path("Post", "/a"), "/post/a");
}

TEST(RouteHandler, LookupsFindRoutesWithTheirRawParameters) {
  skiff::RouteHandler routes;
  routes.add_route("POST", "/:strategy", [](http::Context&) { return text(""); });
  routes.add_route("GET", "/files/*path", [](http::Context&) { return text(""); });
  struct Case {
    std::string method, path;
    bool found;
    std::string param, value;
  };
  // Registering GET also serves HEAD, so HEAD finds "/files/a" but not "/abc", which exists for
  // POST alone. A trailing slash is ignored, "*path" takes the rest including slashes, and "a%20b"
  // stays encoded because decoding is left to the parameter parser.
  std::vector<Case> cases = {
      {"POST", "/abc", true, "strategy", "abc"},
      {"post", "/abc", true, "strategy", "abc"},
      {"POST", "/abc/", true, "strategy", "abc"},
      {"POST", "/a%20b", true, "strategy", "a%20b"},
      {"POST", "/abc/def", false, "", ""},
      {"POST", "/", false, "", ""},
      {"GET", "/abc", false, "", ""},
      {"HEAD", "/abc", false, "", ""},
      {"GET", "/files/a/b.txt", true, "path", "a/b.txt"},
      {"HEAD", "/files/a", true, "path", "a"},
  };
  for (const auto& c : cases) {
    auto result = routes.lookup_route(c.method, c.path);
    EXPECT_EQ(result->found(), c.found) << c.method << " " << c.path;
    if (c.found) {
      // Asserts before the next line dereferences the pointer.
      ASSERT_NE(result->params().get(c.param), nullptr) << c.path;
      EXPECT_EQ(*result->params().get(c.param), c.value) << c.path;
    }
  }
}

TEST(RouteHandler, CacheReturnsTheSameResultAndEmptiesAtItsLimit) {
  skiff::RouteHandler routes;
  routes.add_route("POST", "/:strategy", [](http::Context&) { return text(""); });
  auto first = routes.lookup_route("POST", "/p0");
  // Equal pointers show that the stored result itself is returned, not a fresh one with equal
  // content.
  EXPECT_EQ(routes.lookup_route("POST", "/p0").get(), first.get());
  routes.lookup_route("POST", "/nothing/here");  // misses are not cached
  EXPECT_EQ(routes.cache_size(), 1u);
  // p0 is already stored, so these 1023 paths bring the cache to exactly 1024 entries, and nothing
  // is dropped yet.
  for (int i = 1; i < 1024; ++i) routes.lookup_route("POST", "/p" + std::to_string(i));
  EXPECT_EQ(routes.cache_size(), 1024u);
  EXPECT_EQ(routes.lookup_route("POST", "/p0").get(), first.get());
  auto newest = routes.lookup_route("POST", "/p1024");  // the 1025th found path
  // The cache is emptied as a whole before the new result goes in, so one entry is left and not
  // 1024.
  EXPECT_EQ(routes.cache_size(), 1u);
  EXPECT_EQ(*newest->params().get("strategy"), "p1024");
  // p0 has to be looked up afresh. The variable first still holds the old result, so its address
  // cannot be reused and the comparison is reliable.
  EXPECT_NE(routes.lookup_route("POST", "/p0").get(), first.get());
  EXPECT_EQ(*routes.lookup_route("POST", "/p0")->params().get("strategy"), "p0");
}

TEST(RouteHandler, DuplicateRegistrationsAreRefused) {
  skiff::RouteHandler routes;
  // Only the HEAD route is taken, so a clash can come only from the HEAD route that the GET
  // registration adds.
  routes.add_route("HEAD", "/x", [](http::Context&) { return text(""); });
  try {
    routes.add_route("GET", "/x", [](http::Context&) {
      return text("");
    });  // its HEAD half clashes below the split root "/"
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.type_name(), "Radix::Tree::DuplicateError");
    EXPECT_STREQ(e.what(), "Duplicate trail found 'head/x'");
  }
}

TEST(RouteHandler, DispatchRunsTheBlockOrRaisesRouteNotFound) {
  auto& routes = skiff::RouteHandler::INSTANCE;
  routes.add_route("GET", "/dispatch/:id", [](http::Context& ctx) {
    return text("id=" + skiff::params(ctx).url_param("id"));
  });
  Exchange ok("GET", "/dispatch/42");
  run([&]() -> boost::asio::awaitable<void> {
    // The response is closed before the sink is read, so that its output has been written by then.
    co_await routes.call(ok.ctx);
    co_await ok.ctx.response.close();
  });
  // The blank line ends the headers, so this also shows that nothing precedes the block's text in
  // the body.
  EXPECT_NE(ok.sink.sent.find("\r\n\r\nid=42"), std::string::npos) << ok.sink.sent;

  Exchange head("HEAD", "/dispatch/42");
  run([&]() -> boost::asio::awaitable<void> { co_await routes.call(head.ctx); });
  Exchange missing("GET", "/nowhere");
  try {
    run([&]() -> boost::asio::awaitable<void> { co_await routes.call(missing.ctx); });
    FAIL();
  } catch (const skiff::exceptions::RouteNotFound& e) {
    EXPECT_STREQ(e.what(), "Requested path: 'GET:/nowhere' was not found.");
  }
}

TEST(RouteHandler, StatusWithAnErrorBlockDiscardsTheText) {
  auto& routes = skiff::RouteHandler::INSTANCE;
  routes.add_route("GET", "/forbidden", [](http::Context& ctx) {
    ctx.response.set_status_code(403);
    return text("secret");
  });
  // An entry for status 403 is what this case depends on: dispatch then throws instead of sending
  // the block's own text.
  skiff::Config::ERROR_HANDLERS[403] = [](http::Context&, const std::exception&) { return "no"; };
  Exchange ex("GET", "/forbidden");
  try {
    run([&]() -> boost::asio::awaitable<void> { co_await routes.call(ex.ctx); });
    FAIL();
  } catch (const skiff::exceptions::CustomException& e) {
    EXPECT_STREQ(e.what(), "Rendered error with 403");
  }
  EXPECT_EQ(ex.ctx.response.body_bytes(), 0u);
  // The map is process-wide, so the entry is removed before another test can meet it.
  skiff::Config::ERROR_HANDLERS.erase(403);
}

TEST(RouteHandler, ClosedResponseSkipsTheBlock) {
  auto& routes = skiff::RouteHandler::INSTANCE;
  bool ran = false;
  routes.add_route("GET", "/closed", [&ran](http::Context&) {
    ran = true;
    return text("late");
  });
  Exchange ex("GET", "/closed");
  run([&]() -> boost::asio::awaitable<void> {
    // Closing comes first, so the call finds a finished response and must leave the block alone.
    co_await ex.ctx.response.close();
    co_await routes.call(ex.ctx);
  });
  EXPECT_FALSE(ran);
}

TEST(ParamParser, UrlValuesAreDecodedCopiesOfTheCachedLookup) {
  auto& routes = skiff::RouteHandler::INSTANCE;
  routes.add_route("POST", "/decode/:name", [](http::Context&) { return text(""); });
  // The second round can take its lookup from the cache. "x%2541" decodes once to "x%41"; if the
  // decoded text were stored back into the cached result, this round would decode it again to
  // "xA".
  for (int round = 0; round < 2; ++round) {
    Exchange ex("POST", "/decode/x%2541");
    auto& parser = skiff::params(ex.ctx);
    EXPECT_EQ(parser.url_param("name"), "x%41") << "round " << round;
    // Repeated calls must return the same objects, so the values are decoded once per request and
    // references to them stay usable.
    EXPECT_EQ(&parser.url(), &parser.url());
    EXPECT_EQ(&skiff::params(ex.ctx), &parser);
    EXPECT_EQ(*skiff::route_lookup(ex.ctx)->params().get("name"), "x%2541");
  }
  Exchange ex("POST", "/decode/a");
  try {
    skiff::params(ex.ctx).url_param("missing");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.type_name(), "KeyError");
    EXPECT_STREQ(e.what(), "Missing hash key: \"missing\"");
  }
}

TEST(ParamParser, JsonIsReadOnlyForJsonContentTypes) {
  auto& routes = skiff::RouteHandler::INSTANCE;
  routes.add_route("POST", "/json/:x", [](http::Context&) { return text(""); });
  struct Case {
    std::string type, body, expected;
  };
  // An array is wrapped under "_json", while a lone string or number gives an empty object. The
  // content type may carry parameters after a semicolon, but its case matters.
  std::vector<Case> cases = {
      {"application/json", R"({"k": 1})", R"({"k":1})"},
      {"application/json; charset=utf-8", "  {\"k\":1}  ", R"({"k":1})"},
      {"application/json", R"([1,"a"])", R"({"_json":[1,"a"]})"},
      {"application/json", R"("x")", "{}"},
      {"application/json", "3", "{}"},
      {"text/plain", R"({"k":1})", "{}"},
      {"Application/JSON", R"({"k":1})", "{}"},
      {"", R"({"k":1})", "{}"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // An empty type stands for a request without the header.
    if (!c.type.empty()) headers.add("Content-Type", c.type);
    Exchange ex("POST", "/json/a?q=1", headers, c.body);
    std::string got;
    run([&]() -> boost::asio::awaitable<void> {
      got = (*co_await skiff::params(ex.ctx).json()).dump();
    });
    EXPECT_EQ(got, c.expected) << c.type << " " << c.body;
    // A lone string or number also yields "{}", yet its body was read. The content type is
    // therefore part of the condition that tells those cases from the ones left unread.
    EXPECT_EQ(ex.ctx.request.has_body(), c.expected == "{}" && c.type != "application/json")
        << "body read only when parsed: " << c.type;
  }
}

}  // namespace
