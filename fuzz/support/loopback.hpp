// A server core on 127.0.0.1 driven from the fuzz target's own thread: each
// exchange opens a connection, sends the bytes, half-closes, and runs the
// io_context until the server has closed the connection, so one input is one
// connection from start to end. Also a small reader for the answers, to check
// that what the server wrote is well-formed HTTP.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/describe.hpp"
#include "base/errors.hpp"
#include "server_core/server.hpp"
#include "support/check.hpp"

namespace fuzz {

// The client half-closes at once, so no connection should wait on a timeout.
// They are still shorter than an exchange's limit, so that a connection the
// server keeps waiting on ends by itself rather than failing the run; and long
// enough that a fuzzer starved of CPU on a busy machine does not see the head
// timeout fire before the request it sent was read (a 300 ms timeout did).
inline http::Settings bounded_settings() {
  http::Settings settings;
  settings.header_timeout = std::chrono::seconds(5);
  settings.body_timeout = std::chrono::seconds(5);
  settings.idle_timeout = std::chrono::seconds(5);
  settings.write_timeout = std::chrono::seconds(5);
  settings.max_body = 64 * 1024;
  return settings;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<http::Handler*> handlers,
                          http::Settings settings = bounded_settings())
      : server_(io_, std::move(handlers), settings) {
    // Whatever reaches the logger escaped a handler or a connection task: the
    // fuzz handlers raise nothing of their own, so it is a finding.
    server_.set_error_logger([](std::string_view what, std::exception_ptr error) {
      std::string line(what);
      if (error) line += ": " + base::describe(error);
      fail(line);
    });
    server_.bind_tcp("127.0.0.1", 0);
    const std::string address = server_.addresses().at(0).text;
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
    server_.start();
  }

  // Sends `bytes` on a new connection and half-closes it; returns everything
  // the server wrote once it has closed the connection (a reset counts as a
  // close), or nothing if it did not close it within `limit`.
  std::optional<std::string> exchange(std::string_view bytes,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
    const std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      fail("connect: " + std::string(std::strerror(errno)));
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    std::size_t sent = 0;
    bool write_closed = false;
    char buffer[16384];
    for (;;) {
      if (io_.stopped()) io_.restart();
      bool progress = io_.poll() > 0;
      if (!write_closed) {
        if (sent < bytes.size()) {
          const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n > 0) {
            sent += static_cast<std::size_t>(n);
            progress = true;
          } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN) {
            write_closed = true;  // the server closed early (refused the request)
          }
        } else {
          ::shutdown(fd, SHUT_WR);
          write_closed = true;
          progress = true;
        }
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        progress = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != ENOTCONN)) {
        break;  // closed or reset
      }
      if (!progress) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        io_.run_one_for(std::chrono::milliseconds(1));
      }
    }
    // Let the connection's task finish its own teardown.
    if (io_.stopped()) io_.restart();
    io_.poll();
    return received;
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  http::Server server_;
  int port_ = 0;
};

// One answer read from the connection.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::iequals(n, name)) return &v;
    }
    return nullptr;
  }
};

// Reads the answers in `stream` in order. Each must be a complete, well-formed
// HTTP/1.x response (status line, header fields with token names and values
// free of control characters, then a body framed by Content-Length, chunked
// coding, or the end of the connection). Fails the run otherwise. `heads[i]`
// tells whether the i-th final (not 1xx) answer is to a HEAD request, which has
// no body.
inline std::vector<Answer> read_answers(std::string_view stream,
                                        const std::vector<bool>& heads = {}) {
  std::vector<Answer> answers;
  auto is_token = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto bad = [&](const std::string& why) {
    fail("malformed answer (" + why + ") in: " + errors::inspect(stream));
  };
  std::size_t pos = 0;
  while (pos < stream.size()) {
    Answer answer;
    const std::size_t line_end = stream.find("\r\n", pos);
    if (line_end == std::string_view::npos) bad("unterminated status line");
    const std::string_view status_line = stream.substr(pos, line_end - pos);
    if (status_line.size() < 12 ||
        !(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "))) {
      bad("status line");
    }
    for (std::size_t i = 9; i < 12; ++i) {
      if (status_line[i] < '0' || status_line[i] > '9') bad("status code");
    }
    answer.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    pos = line_end + 2;
    for (;;) {
      const std::size_t end = stream.find("\r\n", pos);
      if (end == std::string_view::npos) bad("unterminated header");
      const std::string_view line = stream.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) bad("header without name");
      for (std::size_t i = 0; i < colon; ++i) {
        if (!is_token(line[i])) bad("header name");
      }
      std::string_view value = line.substr(colon + 1);
      for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) bad("control character in header value");
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    const std::size_t finals = static_cast<std::size_t>(std::count_if(
        answers.begin(), answers.end(), [](const Answer& a) { return a.status >= 200; }));
    const bool head = answer.status >= 200 && finals < heads.size() && heads[finals];
    const bool no_body =
        head || answer.status == 204 || answer.status == 304 || answer.status / 100 == 1;
    const std::string* length = answer.header("Content-Length");
    const std::string* coding = answer.header("Transfer-Encoding");
    if (no_body) {
      // nothing follows the head
    } else if (coding) {
      if (*coding != "chunked") bad("transfer coding");
      for (;;) {
        const std::size_t end = stream.find("\r\n", pos);
        if (end == std::string_view::npos) bad("unterminated chunk size");
        const std::string size_text(stream.substr(pos, end - pos));
        char* size_end = nullptr;
        const unsigned long size = std::strtoul(size_text.c_str(), &size_end, 16);
        if (size_text.empty() || *size_end != '\0') bad("chunk size");
        pos = end + 2;
        if (size == 0) {
          if (stream.substr(pos, 2) != "\r\n") bad("chunked trailer");
          pos += 2;
          break;
        }
        if (stream.size() - pos < size + 2 || stream.substr(pos + size, 2) != "\r\n") {
          bad("short chunk");
        }
        answer.body.append(stream.substr(pos, size));
        pos += size + 2;
      }
    } else if (length) {
      const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
      if (stream.size() - pos < size) bad("short body");
      answer.body = std::string(stream.substr(pos, size));
      pos += size;
    } else {
      answer.body = std::string(stream.substr(pos));
      pos = stream.size();
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace fuzz
