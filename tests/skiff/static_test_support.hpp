// Shared by the static-file tests: a temporary folder, the handler behind a real
// server on 127.0.0.1, a blocking HTTP/1.1 client and zlib decompression.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_core/context.hpp"
#include "server_core/handler.hpp"
#include "server_core/headers.hpp"
#include "server_core/server.hpp"
#include "skiff/static_file_handler.hpp"

namespace static_test {

namespace fs = std::filesystem;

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
      : io_(std::make_unique<boost::asio::io_context>(1)),
        handler_(std::move(handler)),
        server_(*io_, {handler_.get(), &fallback_}) {
    server_.bind_tcp("127.0.0.1", 0);
    auto text = server_.addresses().front().text;
    port_ = std::stoi(text.substr(text.rfind(':') + 1));
    server_.start();
    thread_ = std::thread([this] { io_->run(); });
  }
  Running(const fs::path& dir, skiff::StaticOptions options = {}, skiff::StaticHeaderHook hook = {},
          bool fallthrough = true)
      : Running(std::make_unique<skiff::StaticFileHandler>(dir.string(), options, std::move(hook),
                                                           fallthrough)) {}
  ~Running() {
    boost::asio::post(*io_, [this] {
      server_.close();
      io_->stop();
    });
    thread_.join();
    // Connections still in progress end with the io_context, while the server
    // they belong to is still there.
    io_.reset();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  int port() const { return port_; }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<http::Handler> handler_;
  Fallback fallback_;
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;  // de-chunked, still content-encoded

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  bool has(std::string_view name) const { return headers.contains(name); }
};

// A blocking socket to 127.0.0.1 with a receive timeout, so no test can hang.
class Socket {
 public:
  explicit Socket(int port, int timeout_seconds = 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  void send_all(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }
  // Appends what arrives; false at the end of the stream. Throws on a timeout.
  bool read_some(std::string& out) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("receive failed or timed out");
    out.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  }

 private:
  int fd_ = -1;
};

inline std::string request_text(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "Connection: close\r\n\r\n";
}

// Parses one complete answer read until the server closed the connection.
inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) throw std::runtime_error("no answer: " + raw);
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    auto next = raw.find("\r\n", line);
    auto colon = raw.find(':', line);
    std::string value = raw.substr(colon + 1, next - colon - 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.add(raw.substr(line, colon - line), value);
    line = next + 2;
  }
  std::string body = raw.substr(end + 4);
  if (reply.headers.includes_word("Transfer-Encoding", "chunked")) {
    std::string decoded;
    std::size_t pos = 0;
    for (;;) {
      auto size_end = body.find("\r\n", pos);
      if (size_end == std::string::npos) throw std::runtime_error("bad chunk");
      std::size_t size = std::stoul(body.substr(pos, size_end - pos), nullptr, 16);
      if (size == 0) break;
      decoded += body.substr(size_end + 2, size);
      pos = size_end + 2 + size + 2;
    }
    body = std::move(decoded);
  }
  reply.body = std::move(body);
  return reply;
}

// One request on its own connection.
inline Reply fetch(int port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Socket socket(port);
  socket.send_all(request_text(method, target, headers));
  std::string raw;
  while (socket.read_some(raw)) {
  }
  return parse_reply(raw);
}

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
