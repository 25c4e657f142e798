// Sending one file from disk as a response body: its media type, byte-range
// support, on-the-fly compression of text-like files, and the configuration's
// header hook. The file is streamed; nothing holds a whole file in memory.
//
//   co_await skiff::send_file(ctx, "/srv/public/app.css", skiff::config().static_serving,
//                             skiff::config().static_header_hook);
#pragma once

#include <sys/stat.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "skiff/config.hpp"

namespace http {
class Context;
class Response;
}  // namespace http

namespace skiff {

namespace utils {

// Extensions worth compressing, compared case-sensitively.
inline constexpr std::array<std::string_view, 12> ZIP_TYPES = {".htm", ".html", ".txt",  ".css",
                                                               ".js",  ".svg",  ".json", ".xml",
                                                               ".otf", ".ttf",  ".woff", ".woff2"};

// Whether the extension of `path` is one of ZIP_TYPES.
bool zip_types(std::string_view path);

}  // namespace utils

// Files of this many bytes or fewer are never compressed.
inline constexpr std::uint64_t kCompressionThreshold = 860;

// Raised when a compression stream cannot be set up or fails.
ERRORS_DEFINE(CompressionError, errors::Error, "Compress::Error");

// Whether a file would be compressed for a client that accepts it: `serving` holds
// options with gzip on, the file is above the threshold and its extension is in ZIP_TYPES.
bool compressible(std::string_view path, std::uint64_t size, const StaticServing& serving);

// Adds "Vary: Accept-Encoding" unless the response already varies on it (or on "*").
void vary_on_accept_encoding(http::Response& response);

// Writes the file at `path` (made absolute against the working directory) as the
// response: Content-Type from the extension, Accept-Ranges, nosniff, the hook,
// then one byte range (GET with Range), a gzip or deflate stream, or the file
// with its exact Content-Length. Leaves the status alone except for a range.
// Throws errors::FileError (and its kinds) when the file cannot be opened.
boost::asio::awaitable<void> send_file(http::Context& ctx, std::string path,
                                       const StaticServing& serving,
                                       const StaticHeaderHook& hook = {});

// send_file for a regular file the caller has opened (`fd`, left open) and
// examined (`info`); `path` must be absolute. With `contents` (the whole file,
// already read, kept alive by the caller) a plain answer is written from it and
// `fd` may be -1: the file is then opened only for a range or compression.
boost::asio::awaitable<void> send_open_file(http::Context& ctx, std::string path, int fd,
                                            const struct ::stat& info, const StaticServing& serving,
                                            const StaticHeaderHook& hook = {},
                                            const std::string* contents = nullptr);

// Answers a request with a Range header from the open file `fd`: 206 with the
// first "bytes=<start>-<end>" range when it lies inside the file, otherwise 200
// with the whole file.
boost::asio::awaitable<void> multipart(int fd, http::Context& ctx);

}  // namespace skiff
