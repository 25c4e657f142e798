/*
 * Runs an http::Server on an io_context served by one thread of its own, so tests can reach it
 * over real sockets. The constructor binds and starts the server before that thread exists; later
 * work is posted to the thread.
 */
#include "support/server_thread.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <string>

namespace test_support {

ServerThread::ServerThread(std::vector<http::Handler*> handlers, http::Settings settings,
                           http::Server::ErrorLogger logger)
    : io_(std::make_unique<boost::asio::io_context>(1)),
      server_(std::make_unique<http::Server>(*io_, std::move(handlers), settings)) {
  if (logger) server_->set_error_logger(std::move(logger));
  // Port 0 lets the system pick a free port, read back below from behind the last colon.
  server_->bind_tcp("127.0.0.1", 0);
  const std::string text = server_->addresses().front().text;
  port_ = std::stoi(text.substr(text.rfind(':') + 1));
  server_->start();
  thread_ = std::thread([this] { io_->run(); });
}

ServerThread::~ServerThread() {
  boost::asio::post(*io_, [this] {
    server_->close();
    io_->stop();
  });
  thread_.join();
  // Connections still in progress end with the io_context, while the server and
  // handlers they refer to are still there.
  io_.reset();
}

void ServerThread::run_on_thread(const std::function<void()>& fn) {
  std::promise<void> done;
  boost::asio::post(*io_, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Blocks until fn has run and rethrows what it threw; called on the server's own thread it would
  // wait forever.
  done.get_future().get();
}

}  // namespace test_support
