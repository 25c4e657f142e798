// Shared by the static-file tests: a temporary folder, the handler behind a real
// server on 127.0.0.1 and zlib decompression.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server_core/context.hpp"
#include "server_core/handler.hpp"
#include "skiff/static_file_handler.hpp"
#include "support/http_client.hpp"
#include "support/server_thread.hpp"

namespace static_test {

namespace fs = std::filesystem;
using test_support::Connection;
using test_support::fetch;
using test_support::Reply;
using test_support::request_text;

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "skiff-static-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last handler of the chain: marks whatever the static handler passed on.
class Fallback : public http::Handler {
 public:
  boost::asio::awaitable<void> call(http::Context& ctx) override {
    ctx.response.set_status_code(404);
    co_await ctx.response.write("passed on");
  }
};

// A handler (the static one, usually) in front of the fallback, served on an
// ephemeral port by its own thread.
class Running {
 public:
  explicit Running(std::unique_ptr<http::Handler> handler)
      : handler_(std::move(handler)), thread_({handler_.get(), &fallback_}) {}
  Running(const fs::path& dir, skiff::StaticOptions options = {}, skiff::StaticHeaderHook hook = {},
          bool fallthrough = true)
      : Running(std::make_unique<skiff::StaticFileHandler>(dir.string(), options, std::move(hook),
                                                           fallthrough)) {}
  int port() const { return thread_.port(); }

 private:
  std::unique_ptr<http::Handler> handler_;
  Fallback fallback_;
  test_support::ServerThread thread_;
};

// Decompresses a gzip (RFC 1952) or raw DEFLATE (RFC 1951) body; nothing when it is not one.
inline std::optional<std::string> inflate_body(const std::string& data, bool gzip) {
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 15 + 16 : -15) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace static_test
