// Starting and stopping the framework's server.
//
//   skiff::post("/:strategy", endpoint);
//   skiff::run(std::vector<std::string>(argv + 1, argv + argc));
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace skiff {

// Reads the command line, assembles the chain, binds and serves until closed
// (returns right after binding in the "test" environment).
void run(std::vector<std::string> args = {}, std::optional<int> port = std::nullopt);
// Closes the server; fails when not running.
void stop();
void display_startup_message();
void setup_404();
// SIGINT ends the process at once; SIGTERM drains (see drain()).
void setup_trap_signal();
// Stops accepting, lets the requests in progress finish, then exits 0.
void drain();

// The one io_context every task of the process runs on.
boost::asio::io_context& io_context();

}  // namespace skiff
