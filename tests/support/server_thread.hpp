// A server core for tests: listens on an ephemeral port of 127.0.0.1 and runs
// its io_context on a thread of its own until the object goes.
//
//   test_support::ServerThread server({&handler});
//   test_support::Connection c(server.port());
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "server_core/server.hpp"

namespace boost::asio {
class io_context;
}

namespace test_support {

class ServerThread {
 public:
  // The handlers must outlive the object; `logger` replaces the default error logger.
  explicit ServerThread(std::vector<http::Handler*> handlers, http::Settings settings = {},
                        http::Server::ErrorLogger logger = {});
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  // Runs `fn` on the server's thread, after whatever that thread had queued, and
  // returns once it has run.
  void run_on_thread(const std::function<void()>& fn);
  // Returns once whatever the server's thread had queued has run.
  void sync() {
    run_on_thread([] {});
  }

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
