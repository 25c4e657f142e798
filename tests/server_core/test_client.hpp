// A blocking loopback client for tests: sends raw bytes, reads raw answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace testing_client {

// Owns one socket and splits the incoming stream into answers. read_response keeps bytes beyond
// the current answer in pending_, so pipelined answers can be taken one by one. The timeouts apply
// to each wait for data, not to a whole call, and running out of time gives a shorter result
// instead of an exception.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a signal that would end the test program, and
      // sending then just stops.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads until the peer closes or `timeout` passes.
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // Starts from an empty string, so bytes that read_response left in pending_ are not part of
    // the result.
    std::string out;
    while (read_some(out, timeout)) {
    }
    return out;
  }
  // Reads one response (Content-Length or chunked or until close).
  std::string read_response(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // These answers have no body even if they state a length, so only the head is taken and
        // the rest is left for the next call.
        bool head_only = head.rfind("HTTP/1.1 304", 0) == 0 || head.rfind("HTTP/1.1 204", 0) == 0 || head_request_;
        // The leading line break ties the match to the start of a header line. Lowering the case
        // keeps the positions, and the 18 added below is the length of this search text.
        auto cl = lower.find("\r\ncontent-length: ");
        if (head_only) {
          pending_.erase(0, end + 4);
          return head;
        }
        if (cl != std::string::npos) {
          std::size_t length = std::stoul(lower.substr(cl + 18));
          while (pending_.size() < end + 4 + length)
            if (!read_some(pending_, timeout)) break;
          std::string resp = pending_.substr(0, end + 4 + length);
          pending_.erase(0, resp.size());
          return resp;
        }
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
          // The search starts at the end of the head, so an empty body is found too: its "0" line
          // directly follows the blank line. The end mark is 7 characters long, hence the 7 added
          // below. The chunk framing stays in the returned text.
          while (pending_.find("\r\n0\r\n\r\n", end) == std::string::npos)
            if (!read_some(pending_, timeout)) break;
          auto last = pending_.find("\r\n0\r\n\r\n", end);
          std::size_t size = last == std::string::npos ? pending_.size() : last + 7;
          std::string resp = pending_.substr(0, size);
          pending_.erase(0, size);
          return resp;
        }
        // With neither a length nor chunks, the body runs until the peer closes.
        while (read_some(pending_, timeout)) {
        }
        std::string resp = std::move(pending_);
        pending_.clear();
        return resp;
      }
      // No complete head arrived before the close or the timeout, so whatever came is returned as
      // it is, possibly empty.
      if (!read_some(pending_, timeout)) {
        std::string resp = std::move(pending_);
        pending_.clear();
        return resp;
      }
    }
  }
  // Stays in force for all later answers until it is switched off.
  void expect_head_response(bool on) { head_request_ = on; }
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::string sink;
    while (read_some(sink, timeout)) {
    }
    // read_some returns false for a timeout as well as for a close, so only eof_ tells them apart.
    // Any data still arriving is thrown away.
    return eof_;
  }
  int fd() const { return fd_; }

 private:
  bool read_some(std::string& out, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns without setting eof_, because the connection may still be open.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero means an orderly close. An error such as a reset also counts as the peer having closed.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
  bool head_request_ = false;
  bool eof_ = false;
};

}  // namespace testing_client
