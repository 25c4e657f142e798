// The HTTP/1.1 server: listeners (plain TCP or TLS), one accepting task per
// listener and one task per connection on a single io_context thread. Each
// request goes to the first handler of the chain as an http::Context.
//
//   http::Server server(io, {&first, &second});
//   server.bind_tcp("127.0.0.1", 3000);
//   server.listen();  // returns once the server is closed and its tasks ended
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace http {

class Handler;

struct Settings {
  std::size_t max_request_line = 8192;                  // longer: 414
  std::size_t max_headers = 16384;                      // longer: 431
  std::size_t max_body = 1024 * 1024;                   // larger: 413
  std::chrono::milliseconds header_timeout{60'000};     // whole request head
  std::chrono::milliseconds body_timeout{60'000};       // between body reads
  std::chrono::milliseconds idle_timeout{75'000};       // keep-alive wait
  std::chrono::milliseconds write_timeout{60'000};      // one response write
  std::chrono::milliseconds handshake_timeout{60'000};  // TLS handshake
  // Once the server closes, a connection that has carried no request yet
  // still waits this long for its first one (its client may have sent it).
  std::chrono::milliseconds first_request_grace{5'000};
  // Once the server closes, its listeners take no new connections but stay
  // open this long, so that handshakes under way complete and are served
  // instead of reset. Loopback handshakes take microseconds; a client whose
  // request comes meanwhile sends it again after a second.
  std::chrono::milliseconds listener_linger{1};
};

struct ListenAddress {
  std::string text;  // "127.0.0.1:3000" or "[::1]:3000"
  bool tls = false;
};

class Server {
 public:
  // Links entry i to entry i + 1; fails with "You must specify at least one HTTP Handler."
  Server(boost::asio::io_context& io, std::vector<Handler*> handlers, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a listening socket (address reuse on, port sharing off, backlog 128).
  // Fails with "Could not bind to '<host>:<port>': <reason>".
  void bind_tcp(const std::string& host, int port);
  // The same, with each connection's TLS handshake run on the connection's own task.
  void bind_tls(const std::string& host, int port, boost::asio::ssl::context& tls);
  // The real local address of every listener, in the order they were added.
  std::vector<ListenAddress> addresses() const;

  // Starts the accepting tasks without running the io_context.
  void start();
  // start(), then runs the io_context until the server is closed and its tasks ended.
  void listen();
  // Closes the listeners; each connection ends after its request in progress
  // (whose answer, when its head has not gone out yet, says Connection: close),
  // idle keep-alive connections at once.
  void close();
  // Connections open now (a TLS handshake in progress included).
  std::size_t connections() const;
  // Completes once the server is closed and its last connection has ended;
  // at once when that is so already. Cancellable per operation.
  boost::asio::awaitable<void> drained();
  bool closed() const;
  bool listening() const;

  Settings& settings();
  Handler& handler();

  // Where exceptions that leave the chain are reported (default: standard error).
  using ErrorLogger = std::function<void(std::string_view what, std::exception_ptr error)>;
  void set_error_logger(ErrorLogger logger);
  // Told the status of every answer, the core's own refusals included.
  void set_answer_observer(std::function<void(int status)> observer);

  struct Impl;

 private:
  // Shared with the connection tasks, which may outlive the Server object itself.
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
