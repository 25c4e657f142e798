/*
 * Speaks HTTP/1.1 over a blocking loopback socket and takes the answers apart. Reads go through
 * receive_within, which polls before recv so that a silent server ends in a timeout. read_response
 * gathers bytes in pending_ until one response is complete, cuts it off and keeps the surplus for
 * the next call; receive and read_some do not look at pending_. parse_reply and dechunk work on
 * finished text, and fetch joins the steps for a single exchange.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "base/ascii.hpp"
#include "server_core/headers.hpp"

namespace test_support {

namespace {

// Waits for data or the end of the stream; false after `timeout`.
bool wait_readable(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // poll returns 0 at the timeout. A hang-up or socket error also counts as ready, so the
    // following recv gets to report it.
    if (n >= 0) return n > 0;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

// What arrives next: its size, 0 at the end of the stream (or at a reset),
// nothing after `timeout` without data.
std::optional<std::size_t> receive_within(int fd, std::span<char> buffer, milliseconds timeout) {
  for (;;) {
    if (!wait_readable(fd, timeout)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run when the
    // constructor throws, hence the close here.
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

Connection::~Connection() { ::close(fd_); }

void Connection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Connection::receive(std::span<char> buffer, milliseconds timeout) {
  auto n = receive_within(fd_, buffer, timeout);
  if (!n)
    throw std::runtime_error("no data from the server within " + std::to_string(timeout.count()) +
                             " ms");
  eof_ = *n == 0;
  return *n;
}

bool Connection::read_some(std::string& out, milliseconds timeout) {
  char buffer[65536];
  auto n = receive_within(fd_, buffer, timeout);
  // A timeout leaves eof_ as it was, which lets closed_by_peer tell it from the end of the stream
  // although both return false here.
  if (!n) return false;
  eof_ = *n == 0;
  out.append(buffer, *n);
  return *n > 0;
}

bool Connection::readable(milliseconds timeout) const { return wait_readable(fd_, timeout); }

std::string Connection::read_all(milliseconds timeout) {
  // Bytes left over from read_response come first. The clear() gives pending_ a known state after
  // the move.
  std::string out = std::move(pending_);
  pending_.clear();
  while (read_some(out, timeout)) {
  }
  return out;
}

std::string Connection::read_response(milliseconds timeout) {
  // Cuts the first size bytes out of pending_; what stays is the start of the next response.
  auto take = [&](std::size_t size) {
    std::string response = pending_.substr(0, size);
    pending_.erase(0, size);
    return response;
  };
  std::size_t end;
  // If the stream ends or goes quiet before the blank line, the caller gets the partial head,
  // possibly empty.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!read_some(pending_, timeout)) return take(pending_.size());
  const std::size_t body = end + 4;
  const Reply head = parse_reply(std::string_view(pending_).substr(0, body));
  // RFC 9112 6.3: these answers end with their head.
  if (head_request_ || head.status == 204 || head.status == 304) return take(body);
  if (auto length = head.header("Content-Length")) {
    // With a head of 80 bytes and a Content-Length of 20, size is 100; if 130 bytes are pending,
    // 30 stay for the next response.
    const std::size_t size = body + std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < size)
      if (!read_some(pending_, timeout)) break;
    return take(std::min(size, pending_.size()));
  }
  if (head.headers.includes_word("Transfer-Encoding", "chunked")) {
    std::size_t last;
    // The search starts at end, not body, because an empty chunked body has its last chunk right
    // after the head, whose own CRLF then serves as the leading one. The 7 below is the length of
    // the pattern.
    while ((last = pending_.find("\r\n0\r\n\r\n", end)) == std::string::npos)
      if (!read_some(pending_, timeout)) return take(pending_.size());
    return take(last + 7);
  }
  while (read_some(pending_, timeout)) {
  }
  return take(pending_.size());
}

bool Connection::closed_by_peer(milliseconds timeout) {
  std::string dropped;
  while (read_some(dropped, timeout)) dropped.clear();
  return eof_;
}

Reply parse_reply(std::string_view raw) {
  Reply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  // The status occupies offsets 9 to 11, as in "HTTP/1.1 200", so 12 characters are the least that
  // can hold it. Other text returns the default Reply.
  if (end == std::string_view::npos || !starts_with_nocase(raw, "HTTP/1.") || raw.size() < 12)
    return reply;
  reply.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
  reply.head = std::string(raw.substr(0, end + 2));
  std::size_t line = raw.find("\r\n") + 2;
  // end + 2 is where the blank line starts. Without fields the status line's CRLF is the one at
  // end, so line begins there and the loop does not run.
  while (line < end + 2) {
    const std::size_t next = raw.find("\r\n", line);
    std::string_view field = raw.substr(line, next - line);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      reply.headers.add(field.substr(0, colon), value);
    }
    line = next + 2;
  }
  const std::string_view body = raw.substr(end + 4);
  reply.body = reply.headers.includes_word("Transfer-Encoding", "chunked") ? dechunk(body)
                                                                           : std::string(body);
  return reply;
}

std::string dechunk(std::string_view chunked) {
  std::string data;
  for (;;) {
    const std::size_t size_end = chunked.find("\r\n");
    if (size_end == std::string_view::npos) break;
    char* stop = nullptr;
    const std::string size_text(chunked.substr(0, size_end));
    // strtoull stops at the first character that is no hex digit, so a chunk extension is ignored:
    // "1a;x" gives 26.
    const std::size_t size = std::strtoull(size_text.c_str(), &stop, 16);
    if (stop == size_text.c_str() || size == 0) break;
    // substr takes what is there, so the data of a chunk that was cut short is still kept.
    data += chunked.substr(size_end + 2, size);
    if (size_end + 2 + size + 2 > chunked.size()) break;
    // For "4\r\nWiki\r\n0\r\n\r\n" this removes 1 + 2 + 4 + 2 = 9 characters, leaving the zero
    // chunk that ends the loop.
    chunked.remove_prefix(size_end + 2 + size + 2);
  }
  return data;
}

std::string request_text(std::string_view method, std::string_view target, const Fields& fields) {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
  return text + "Connection: close\r\n\r\n";
}

Reply fetch(int port, std::string_view method, std::string_view target, const Fields& fields) {
  Connection connection(port);
  connection.send(request_text(method, target, fields));
  // read_all waits for the server to close, which works because request_text asks for Connection:
  // close.
  return parse_reply(connection.read_all(milliseconds(20000)));
}

}  // namespace test_support
