// The registration verbs an application uses before `skiff::run`.
//
//   skiff::post("/:strategy", [](http::Context& ctx) -> boost::asio::awaitable<void> { ... });
//   skiff::error(404, [](http::Context&, const std::exception&) { return "gone"; });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <string>

#include "skiff/config.hpp"
#include "skiff/route.hpp"
#include "skiff/websocket.hpp"

namespace skiff {

// A route block may yield text (written as the body) or nothing.
using VoidBlock = std::function<boost::asio::awaitable<void>(http::Context&)>;

void get(const std::string& path, Route::Block block);
void get(const std::string& path, VoidBlock block);
void post(const std::string& path, Route::Block block);
void post(const std::string& path, VoidBlock block);
void put(const std::string& path, Route::Block block);
void put(const std::string& path, VoidBlock block);
void patch(const std::string& path, Route::Block block);
void patch(const std::string& path, VoidBlock block);
void delete_(const std::string& path, Route::Block block);
void delete_(const std::string& path, VoidBlock block);
void options(const std::string& path, Route::Block block);
void options(const std::string& path, VoidBlock block);

void ws(const std::string& path, WebSocket::Block block);
void error(int status, ErrorBlock block);

// Filters: verb is a method as written ("GET") or "ALL".
void before(const std::string& verb, const std::string& path, VoidBlock block);
void after(const std::string& verb, const std::string& path, VoidBlock block);
inline void before_all(const std::string& path, VoidBlock b) { before("ALL", path, std::move(b)); }
inline void before_get(const std::string& path, VoidBlock b) { before("GET", path, std::move(b)); }
inline void before_post(const std::string& path, VoidBlock b) {
  before("POST", path, std::move(b));
}
inline void after_all(const std::string& path, VoidBlock b) { after("ALL", path, std::move(b)); }
inline void after_get(const std::string& path, VoidBlock b) { after("GET", path, std::move(b)); }
inline void after_post(const std::string& path, VoidBlock b) { after("POST", path, std::move(b)); }

}  // namespace skiff
